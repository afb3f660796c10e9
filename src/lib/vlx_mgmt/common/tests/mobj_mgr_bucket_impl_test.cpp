// The record accessors of managers of one record kind: each hands out the
// handle's published record itself (also when the handle class publishes
// only its generic record), and nothing for a uuid without a handle, a
// handle of another class, a handle without a record yet or a record of
// another class.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mobj_test_support.h"
#include "vlx_mgmt/common/managed_object/mobj_mgr_bucket_impl.h"

namespace {

using mobj_test::scripted_hnd;
using mobj_test::str;
using mobj_test::test_bucket;
using vlx::managed_object_type;

// The full record of the kind, over its public record.
class full_record : public test_bucket {
 public:
  using test_bucket::test_bucket;
};

// A handle with a typed snapshot, as the generated handles have.
class typed_hnd : public vlx::hnd_base {
 public:
  explicit typed_hnd(const std::string& uuid) : hnd_base(str(uuid), managed_object_type::NBM) {}
  void init() override { update_data_cache(false); }
  void update_data_cache(bool) override {
    refresh_cached_record(record_, [] {
      return boost::make_shared<full_record>(managed_object_type::NBM,
                                             mobj_test::values_t{{4, 7}});
    });
  }
  boost::shared_ptr<full_record> get_cached_data() const { return read_cached_record(record_); }
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return get_cached_data(); }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }

 private:
  boost::shared_ptr<full_record> record_;
};

// A handle that publishes only its generic record, as compound handles
// do; `full` chooses whether that record is of the kind's full class.
class generic_hnd : public vlx::hnd_base {
 public:
  generic_hnd(const std::string& uuid, bool full)
      : hnd_base(str(uuid), managed_object_type::NBM),
        record_(full ? boost::make_shared<full_record>() : boost::make_shared<test_bucket>()) {}
  void init() override {}
  void update_data_cache(bool) override {}
  vlx::mobj_bucket_ptr get_generic_cached_data() override { return record_; }
  bool rescan_required() const override { return false; }
  void* get_backing_handle() const override { return nullptr; }

 private:
  vlx::mobj_bucket_ptr record_;
};

template <class H>
class kind_mgr : public vlx::mobj_mgr_bucket_impl<test_bucket, full_record, H> {
 public:
  kind_mgr()
      : vlx::mobj_mgr_bucket_impl<test_bucket, full_record, H>(
            vlx::ini_parser_ptr(new vlx::ini_parser_impl({}))) {}
  managed_object_type::enumeration get_mobj_type() override { return managed_object_type::NBM; }
  vlx::sdk_product_type::enumeration get_sdk_type() override {
    return vlx::sdk_product_type::MZL;
  }
  // Lists the handle without refreshing it.
  void hold(vlx::hnd_base_ptr h) {
    boost::lock_guard<boost::recursive_mutex> lock(this->mgr_mutex_);
    this->handles_[*h->get_uuid()] = h;
  }
};

// What the accessors gave for one uuid.
struct answers {
  const vlx::mobj_bucket* data;
  const vlx::mobj_bucket* priv;
  const vlx::mobj_bucket* generic;
  const vlx::mobj_bucket* generic_priv;
  const vlx::mobj_bucket* by_type;  // through the object-manager interface
};

template <class H>
answers ask(kind_mgr<H>& m, const std::string& uuid) {
  vlx::object_manager_base& as_interface = m;
  return {m.get_cached_data(uuid).get(), m.get_cached_private_data(uuid).get(),
          m.get_generic_cached_data(uuid).get(), m.get_generic_cached_private_data(uuid).get(),
          vlx::get_cached_private_data<full_record>(as_interface, uuid).get()};
}

TEST(mobj_mgr_bucket_impl, every_accessor_hands_out_the_published_record_or_nothing) {
  struct row {
    const char* what;
    // Fills the manager and gives the record every accessor must answer
    // for uuid "U" (null: none).
    std::function<const vlx::mobj_bucket*(kind_mgr<typed_hnd>&, kind_mgr<generic_hnd>&,
                                          bool& ask_generic)>
        setup;
  };
  const std::vector<row> rows = {
      {"a typed handle's snapshot",
       [](kind_mgr<typed_hnd>& t, kind_mgr<generic_hnd>&, bool&) {
         auto h = boost::make_shared<typed_hnd>("U");
         t.add_new_handle(h);
         return static_cast<const vlx::mobj_bucket*>(h->get_cached_data().get());
       }},
      {"a generic-only handle's full record",
       [](kind_mgr<typed_hnd>&, kind_mgr<generic_hnd>& g, bool& ask_generic) {
         ask_generic = true;
         auto h = boost::make_shared<generic_hnd>("U", true);
         g.add_new_handle(h);
         return static_cast<const vlx::mobj_bucket*>(h->get_generic_cached_data().get());
       }},
      {"a generic-only handle whose record is of another class",
       [](kind_mgr<typed_hnd>&, kind_mgr<generic_hnd>& g, bool& ask_generic) {
         ask_generic = true;
         g.add_new_handle(boost::make_shared<generic_hnd>("U", false));
         return static_cast<const vlx::mobj_bucket*>(nullptr);
       }},
      {"a handle of another class",
       [](kind_mgr<typed_hnd>& t, kind_mgr<generic_hnd>&, bool&) {
         t.add_new_handle(boost::make_shared<scripted_hnd>("U", managed_object_type::NBM));
         return static_cast<const vlx::mobj_bucket*>(nullptr);
       }},
      {"a handle before its first refresh",
       [](kind_mgr<typed_hnd>& t, kind_mgr<generic_hnd>&, bool&) {
         t.hold(boost::make_shared<typed_hnd>("U"));
         return static_cast<const vlx::mobj_bucket*>(nullptr);
       }},
      {"an unknown uuid",
       [](kind_mgr<typed_hnd>& t, kind_mgr<generic_hnd>&, bool&) {
         t.add_new_handle(boost::make_shared<typed_hnd>("V"));
         return static_cast<const vlx::mobj_bucket*>(nullptr);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kind_mgr<typed_hnd> typed;
    kind_mgr<generic_hnd> generic;
    bool ask_generic = false;
    const vlx::mobj_bucket* expect = r.setup(typed, generic, ask_generic);
    answers got = ask_generic ? ask(generic, "U") : ask(typed, "U");
    EXPECT_EQ(got.data, expect);
    EXPECT_EQ(got.priv, expect);
    EXPECT_EQ(got.generic, expect);
    EXPECT_EQ(got.generic_priv, expect);
    EXPECT_EQ(got.by_type, expect);
  }
}

}  // namespace
