// Every group loader of the seven kinds, one case per (kind, group) from
// the kinds' layouts, over scripted items: each item lands in its field with
// its type (32-bit items widened where the field is 64-bit, texts one over
// their limit cut to it), and the group's result follows its first item.
#include <ostream>
#include <string>
#include <vector>

#include "os_test_support.h"
#include "vlx_mgmt_mzl/os_storage/accessors.h"

namespace mzl_os_test {
namespace {

// Names one group loader together with the layout of the kind it belongs to. The kind tells the
// fixture how to make an object and its handle, and the loader's steps tell it which items to
// script and which fields to read back. Both are pointers into the library's tables, so a case
// owns nothing.
struct loader_case {
  const mzl_os::kind_layout* kind;
  const mzl_os::group_loader* loader;
};

// Walks the library's own layout table rather than a list kept here, so a group added to a layout
// gets its cases without a change to this file.
std::vector<loader_case> all_loaders() {
  std::vector<loader_case> out;
  for (const mzl_os::kind_layout* k : mzl_os::kind_layouts)
    for (uint16_t g = 0; g < k->group_count; ++g) out.push_back({k, &k->loaders[g]});
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints the loader's name for a failing
// case instead of the raw bytes of two pointers.
void PrintTo(const loader_case& c, std::ostream* os) { *os << c.loader->name; }

// The index in info is not used, so loader names must differ across all kinds and hold only
// letters, digits and underscores; GoogleTest refuses duplicate or malformed case names.
std::string case_name(const ::testing::TestParamInfo<loader_case>& info) {
  return std::string(info.param.loader->name);
}

// The scripted value of item k: texts one character longer than the limit
// (each item its own letter), numbers that tell the item.
std::string text_of(uint32_t item, uint32_t limit) {
  // Item 1 with a limit of 3 gives "bbbb", which has to come back as "bbb".
  return std::string(limit + 1, static_cast<char>('a' + item));
}
// The high half is item + 1 and the low half 7 * item + 3, so a value cut to 32 bits differs from
// the whole one. Item 2 gives 0x300000011: a 64-bit field keeps all of it, while a 32-bit or
// widened one holds 17.
uint64_t number_of(uint32_t item) { return 0x100000000ull * (item + 1) + 7 * item + 3; }

class loaders : public os_storage, public ::testing::WithParamInterface<loader_case> {
 protected:
  // One object of the case's kind, every item of the loader scripted.
  object_script& script_object() {
    const mzl_os::kind_layout& k = *GetParam().kind;
    object_script* s = nullptr;
    if (k.code == mzl_os::KIND_CLUSTER) {
      s = &world().set_cluster();
    } else if (k.code == mzl_os::KIND_FILE_SYSTEM) {
      // A file system is reached only through its parent, so the extent has to be in the world
      // before the file system is tied to it by relation.
      world().add(mzl_os::KIND_EXTENT, "/dev/sda1");
      s = &world().add(mzl_os::KIND_FILE_SYSTEM, "fs", "/dev/sda1", "from_extent");
    } else {
      s = &world().add(k.code, "obj");
    }
    const mzl_os::group_loader& l = *GetParam().loader;
    for (size_t i = 0; i < l.count; ++i) {
      const mzl_os::load_step& st = l.steps[i];
      // Text and number are both set whatever the step reads, so one loop serves text and number
      // steps alike.
      s->item(st.item).text = text_of(st.item, st.limit);
      // A flags step reads two items into one field. Both are scripted as 1, which the first test
      // expects back as 3.
      s->item(st.item).number = st.kind == mzl_os::step_kind::flags ? 1 : number_of(st.item);
      if (st.kind == mzl_os::step_kind::flags) s->item(st.second).number = 1;
      if (st.kind == mzl_os::step_kind::fetch_only) s->item(st.item).paths = {"/mnt"};
    }
    return *s;
  }

  // The cluster and the file system need their own create calls, because the fixture's open() only
  // knows the kinds that are made by path. The caller destroys the returned handle; an extent
  // opened as parent stays in parent_.
  void* make_handle() {
    const mzl_os::kind_layout& k = *GetParam().kind;
    vlx_error e{};
    void* h = nullptr;
    if (k.code == mzl_os::KIND_CLUSTER) {
      EXPECT_EQ(mzl_os_create_cluster_handle(&h, &e), 0u);
    } else if (k.code == mzl_os::KIND_FILE_SYSTEM) {
      parent_ = open(mzl_os::KIND_EXTENT, "/dev/sda1");
      EXPECT_EQ(mzl_os_file_system_create_handle_from_extent(parent_, &h, &e), 0u);
    } else {
      h = open(k.code, "obj");
    }
    return h;
  }

  void TearDown() override {
    if (parent_) destroy(parent_);
    os_storage::TearDown();
  }

  void* parent_ = nullptr;
};

TEST_P(loaders, EveryItemLandsInItsFieldWithItsTypeAndLimit) {
  script_object();
  start();
  void* h = make_handle();
  ASSERT_NE(h, nullptr);
  const mzl_os::group_loader& l = *GetParam().loader;
  for (size_t i = 0; i < l.count; ++i) {
    const mzl_os::load_step& st = l.steps[i];
    // Such a step fills no field, so there is nothing to read back through a getter.
    if (st.kind == mzl_os::step_kind::fetch_only) continue;
    SCOPED_TRACE(mzl_os_sdk_get_field_name(st.field));
    vlx_error e{};
    // The getter is chosen by the field's public type and not by the step's kind, so a step that
    // stores into a field of another type shows up here.
    switch (mzl_os_sdk_get_type_for_field(st.field, nullptr)) {
      case mzl_os::TYPE_STRING: {
        std::string got = mzl_os::mzl_sdk_get_string(h, st.field, &e, nullptr, nullptr);
        EXPECT_EQ(got.size(), st.limit);
        EXPECT_EQ(got, text_of(st.item, st.limit).substr(0, st.limit));
        break;
      }
      case mzl_os::TYPE_UINT64: {
        // A widened step reads a 32-bit item into a 64-bit field, so the high half must be zero:
        // item 2 comes back as 17, not 0x300000011.
        uint64_t want = st.kind == mzl_os::step_kind::widened ? uint32_t(number_of(st.item))
                        : st.kind == mzl_os::step_kind::flags ? 3
                                                               : number_of(st.item);
        EXPECT_EQ(mzl_os::mzl_sdk_get_uint64(h, st.field, &e, nullptr, nullptr), want);
        break;
      }
      case mzl_os::TYPE_UINT32:
        EXPECT_EQ(mzl_os::mzl_sdk_get_uint32(h, st.field, &e, nullptr, nullptr),
                  uint32_t(number_of(st.item)));
        break;
      case mzl_os::TYPE_UINT8:
        EXPECT_EQ(mzl_os::mzl_sdk_get_uint8(h, st.field, &e, nullptr, nullptr),
                  uint8_t(number_of(st.item)));
        break;
      default:
        ADD_FAILURE() << "no loader stores this type";
    }
    EXPECT_EQ(e.code, 0u) << e.message;
  }
  destroy(h);
}

TEST_P(loaders, TheGroupFailsOnlyWithItsFirstItem) {
  const mzl_os::group_loader& l = *GetParam().loader;
  const struct {
    const char* what;
    // In a group of one item the last item is also the first, so its failure must be the group's
    // result too.
    size_t failing;
    vlx_error_code_t result;
  } cases[] = {{"first item", 0, 35}, {"last item", l.count - 1, l.count == 1 ? 35u : 0u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The world is dropped so that the item failed by the previous case does not stay failed in
    // this one.
    world_.reset();
    if (parent_) destroy(parent_);
    parent_ = nullptr;
    object_script& s = script_object();
    uint32_t item = l.steps[c.failing].item;
    s.item(item).error = 35;
    s.item(item).available = false;
    start();
    void* h = make_handle();
    ASSERT_NE(h, nullptr);
    vlx_error e{};
    // The group is looked up by one of its fields. A first step with field 0 cannot name it, so
    // the second step's field is used; such a group therefore needs at least two steps.
    EXPECT_EQ(mzl_os::handle_base::from_opaque_handle(h)->load_group_for_id(l.steps[0].field == 0
                                                                                ? l.steps[1].field
                                                                                : l.steps[0].field,
                                                                            &e),
              c.result);
    destroy(h);
    mzl_os_fini();
  }
}

INSTANTIATE_TEST_SUITE_P(every_group, loaders, ::testing::ValuesIn(all_loaders()), case_name);

// The counterpart of the parameterized test, whose texts are one character too long: here the name
// has 100 characters and the serial number 129, and neither may lose its last one.
TEST_F(os_storage, ATextOfExactlyItsLimitIsKeptWhole) {
  object_script& d = full_disk("/dev/sda");
  d.item(1).text = std::string(100, 'n');
  d.item(4).text = std::string(129, 's');
  start();
  void* h = open(mzl_os::KIND_DISK, "/dev/sda");
  vlx_error e{};
  EXPECT_EQ(std::string(mzl_os_device_name(h, &e)), std::string(100, 'n'));
  EXPECT_EQ(std::string(mzl_os_serial_number(h, &e)), std::string(129, 's'));
  destroy(h);
}

}  // namespace
}  // namespace mzl_os_test
