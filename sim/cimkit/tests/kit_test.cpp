// The kit's own units: instances and their copies, keys and model paths,
// datetimes, values by name, handlers and what works only inside a kit
// context.
#include <gtest/gtest.h>

#include <thread>

#include "cimkit/cimple.h"
#include "toy_schema.h"

namespace cimple {

// A class with a boolean, a signed, a string and a reference key.
struct TOY_Keyed : Instance {
  Property<boolean> On;
  Property<sint16> Delta;
  Property<String> Label;
  // A raw pointer that owns one reference: the tests fill it with steal() or a clone, and must
  // unref it before they overwrite it by hand.
  TOY_Widget* Owner;
  Property<String> Note;
  static const Meta_Class static_meta_class;
};

namespace {
// These descriptors are written by hand. Flag, type and offset must agree with the member declared
// above, because code that works from the descriptions reaches the member through them alone.
const Meta_Property keyed_on = {CIMPLE_FLAG_PROPERTY | CIMPLE_FLAG_KEY, "On", BOOLEAN, false,
                                CIMPLE_OFFSET(TOY_Keyed, On), nullptr};
const Meta_Property keyed_delta = {CIMPLE_FLAG_PROPERTY | CIMPLE_FLAG_KEY, "Delta", SINT16, false,
                                   CIMPLE_OFFSET(TOY_Keyed, Delta), nullptr};
const Meta_Property keyed_label = {CIMPLE_FLAG_PROPERTY | CIMPLE_FLAG_KEY, "Label", STRING, false,
                                   CIMPLE_OFFSET(TOY_Keyed, Label), nullptr};
const Meta_Reference keyed_owner = {CIMPLE_FLAG_REFERENCE | CIMPLE_FLAG_KEY, "Owner",
                                    &TOY_Widget::static_meta_class,
                                    CIMPLE_OFFSET(TOY_Keyed, Owner)};
// The one feature without the key flag, so it must stay out of the model path.
const Meta_Property keyed_note = {CIMPLE_FLAG_PROPERTY, "Note", STRING, false,
                                  CIMPLE_OFFSET(TOY_Keyed, Note), nullptr};
// The model path expected further down lists the keys in the order of this table. The casts go to
// the common Meta_Feature type, from which the flags tell the real kind.
const Meta_Feature* const keyed_features[] = {
    reinterpret_cast<const Meta_Feature*>(&keyed_on),
    reinterpret_cast<const Meta_Feature*>(&keyed_delta),
    reinterpret_cast<const Meta_Feature*>(&keyed_label),
    reinterpret_cast<const Meta_Feature*>(&keyed_owner),
    reinterpret_cast<const Meta_Feature*>(&keyed_note)};
}  // namespace

// 5 is the length of keyed_features and has to change with it.
const Meta_Class TOY_Keyed::static_meta_class = {
    CIMPLE_FLAG_CLASS, "TOY_Keyed", keyed_features, 5, sizeof(TOY_Keyed), nullptr, 4,
    &toy_repository, nullptr};

namespace {

// Every test ends with as many instances alive as it began with.
class Kit : public ::testing::Test {
 protected:
  // TearDown runs after the locals of the test body are gone, so a Ref held there has already let
  // go. A higher count then means a leaked reference, a lower one a release too many.
  void SetUp() override { alive_ = live_instances(); }
  void TearDown() override { EXPECT_EQ(live_instances(), alive_); }

  // Makes a widget with both of its keys set and everything else null, since false leaves the
  // class defaults out. The Ref takes over the reference that create returns.
  static Ref<TOY_Widget> widget(const char* name, uint32 slot) {
    Ref<TOY_Widget> w(create<TOY_Widget>(false));
    w->Name.set(name);
    w->Slot.set(slot);
    return w;
  }

 private:
  std::size_t alive_ = 0;
};

TEST_F(Kit, CreateAppliesTheClassDefaultsAndLeavesTheRestNull) {
  Ref<TOY_Widget> w(create<TOY_Widget>(true));
  EXPECT_EQ(w->meta_class, &TOY_Widget::static_meta_class);
  // The one reference is the one create returned; wrapping it in a Ref does not add another.
  EXPECT_EQ(w->ref_count.load(), 1u);
  ASSERT_FALSE(w->Enabled.null);
  EXPECT_TRUE(w->Enabled.value);
  ASSERT_FALSE(w->Level.null);
  EXPECT_EQ(w->Level.value, 5);
  ASSERT_FALSE(w->Lifetime.null);
  // The default is 500 seconds: 8 minutes and 20 seconds, hence 0820 at the end of the
  // whole-second digits.
  EXPECT_EQ(w->Lifetime.value.ascii(), "00000000000820.000000:000");
  EXPECT_TRUE(w->Caption.null);
  EXPECT_TRUE(w->Name.null);
  EXPECT_TRUE(w->Slot.null);
  EXPECT_TRUE(w->Tags.null);
  EXPECT_TRUE(w->Created.null);
  EXPECT_TRUE(w->Ratio.null);
  EXPECT_EQ(w->Detail, nullptr);

  // Without defaults, even the three properties that have one start out null.
  Ref<TOY_Widget> bare(create<TOY_Widget>(false));
  EXPECT_TRUE(bare->Enabled.null);
  EXPECT_TRUE(bare->Level.null);
  EXPECT_TRUE(bare->Lifetime.null);
}

TEST_F(Kit, CloneIsDeep) {
  Ref<TOY_Widget> w = widget("alpha", 1);
  w->name_space = "toy/cimv2";
  w->Tags.set(Array<String>{"red", "round"});
  // Detail takes over the reference from create, so no unref follows here.
  w->Detail = create<TOY_Base>(false);
  w->Detail->Caption.set("inner");

  Ref<TOY_Widget> copy(clone(w.get()));
  // An ASSERT, because the lines below dereference the pointer.
  ASSERT_NE(copy->Detail, nullptr);
  EXPECT_NE(copy->Detail, w->Detail);
  EXPECT_EQ(copy->Tags.value, w->Tags.value);
  EXPECT_EQ(copy->name_space, String("toy/cimv2"));

  // Changes the copy in each way that sharing could show: an array element, the array's length,
  // the nested instance, the namespace and a key. The original must keep all its values.
  copy->Tags.value[0] = "blue";
  copy->Tags.value.append("square");
  copy->Detail->Caption.set("changed");
  copy->name_space = "other";
  copy->Name.set("gamma");
  EXPECT_EQ(w->Tags.value, (Array<String>{"red", "round"}));
  EXPECT_EQ(w->Detail->Caption.value, String("inner"));
  EXPECT_EQ(w->name_space, String("toy/cimv2"));
  EXPECT_EQ(w->Name.value, String("alpha"));
}

TEST_F(Kit, AKeyCloneCarriesTheKeysAloneAndNamesTheSameInstance) {
  Ref<TOY_Widget> w = widget("alpha", 1);
  w->name_space = "toy/cimv2";
  // Sets non-key features of three sorts, a string, an array and a reference, so that their
  // absence from the key clone proves something.
  w->Caption.set("a caption");
  w->Tags.set(Array<String>{"red"});
  w->Detail = create<TOY_Base>(false);
  Ref<TOY_Widget> keys(key_clone(w.get()));
  EXPECT_EQ(keys->meta_class, w->meta_class);
  EXPECT_EQ(keys->name_space, String("toy/cimv2"));
  EXPECT_EQ(keys->Name.value, String("alpha"));
  EXPECT_EQ(keys->Slot.value, w->Slot.value);
  // The null flags are checked apart from the values, since a value could be copied while its
  // property still counts as null.
  EXPECT_FALSE(keys->Name.null || keys->Slot.null);
  EXPECT_TRUE(keys->Caption.null);
  EXPECT_TRUE(keys->Tags.null);
  EXPECT_EQ(keys->Detail, nullptr);
  EXPECT_TRUE(key_eq(keys.get(), w.get()));
  EXPECT_EQ(instance_to_model_path(keys.get()), instance_to_model_path(w.get()));

  // A key reference keeps the keys of the instance it names.
  Ref<TOY_Job> job(create<TOY_Job>(false));
  job->InstanceID.set("job-1");
  Ref<TOY_WidgetJob> link(create<TOY_WidgetJob>(false));
  // The link gets its own clones, because its reference fields release what they hold when the
  // link goes.
  link->Widget = clone(w.get());
  link->Job = clone(job.get());
  link->Note.set("not a key");
  Ref<TOY_WidgetJob> link_keys(key_clone(link.get()));
  ASSERT_NE(link_keys->Widget, nullptr);
  // The nested widget is cut down to its keys as well: w has a caption, but the one reached
  // through link_keys has none.
  EXPECT_TRUE(link_keys->Widget->Caption.null);
  EXPECT_TRUE(key_eq(link_keys.get(), link.get()));
  EXPECT_TRUE(link_keys->Note.null);
}

TEST_F(Kit, ARefHeldOutsideKeepsAnInstanceAliveAfterItsOwnersArrayIsReplaced) {
  const std::size_t before = live_instances();
  std::vector<Ref<TOY_Widget>> owner;
  owner.push_back(widget("alpha", 1));
  owner.push_back(widget("beta", 2));
  Ref<TOY_Widget> kept = owner[0];
  // One reference belongs to the vector's element and one to kept.
  EXPECT_EQ(kept->ref_count.load(), 2u);
  // Replacing the contents destroys beta, while alpha lives on through kept alone.
  owner = {widget("gamma", 3)};
  EXPECT_EQ(kept->ref_count.load(), 1u);
  EXPECT_EQ(kept->Name.value, String("alpha"));
  // The two are alpha, held by kept, and gamma, held by the vector.
  EXPECT_EQ(live_instances(), before + 2);
  kept.reset();
  owner.clear();
  EXPECT_EQ(live_instances(), before);
}

TEST_F(Kit, CastFollowsTheSuperChain) {
  Ref<TOY_Widget> w = widget("alpha", 1);
  Instance* as_instance = w.get();
  // The cast must give back the same object, so addresses are compared and not contents.
  EXPECT_EQ(cast<TOY_Base>(as_instance), static_cast<Instance*>(w.get()));
  EXPECT_EQ(cast<TOY_Widget>(as_instance), w.get());
  EXPECT_EQ(cast<TOY_Job>(as_instance), nullptr);
  EXPECT_EQ(cast<TOY_WidgetJob>(as_instance), nullptr);
  // The null needs a typed cast so that the template sees an Instance pointer.
  EXPECT_EQ(cast<TOY_Widget>(static_cast<Instance*>(nullptr)), nullptr);
  // The ancestor comes first. The second check swaps the two, to show that the relation does not
  // hold both ways.
  EXPECT_TRUE(is_subclass(&TOY_Base::static_meta_class, &TOY_Job::static_meta_class));
  EXPECT_FALSE(is_subclass(&TOY_Job::static_meta_class, &TOY_Base::static_meta_class));
  EXPECT_EQ(find_meta_class(&toy_repository, "toy_widget"), &TOY_Widget::static_meta_class);
  EXPECT_EQ(find_meta_class(&toy_repository, "TOY_None"), nullptr);
  EXPECT_NE(find_method(&TOY_Widget::static_meta_class, "CONFIGURE"), nullptr);
  // Name does exist on the class, but as a property, so find_method must refuse it.
  EXPECT_EQ(find_method(&TOY_Widget::static_meta_class, "Name"), nullptr);
}

TEST_F(Kit, ModelPaths) {
  Ref<TOY_Keyed> keyed(create<TOY_Keyed>(false));
  keyed->On.set(true);
  keyed->Delta.set(-5);
  keyed->Label.set("x");
  // steal() hands the temporary Ref's reference to Owner; otherwise the widget would be released
  // at the end of this statement.
  keyed->Owner = widget("alpha", 1).steal();
  Ref<TOY_Widget> quoted = widget("a\"b\\c,d", 7);
  Ref<TOY_Widget> null_key(create<TOY_Widget>(false));
  null_key->Name.set("alpha");
  // Cloned from the complete instance, so the missing Owner is the only thing that can make its
  // path fail.
  Ref<TOY_Keyed> null_ref(clone(keyed.get()));
  // The clone owns its own copy of the widget. Setting the pointer to null without this unref
  // would leak it and fail the count in TearDown.
  unref(null_ref->Owner);
  null_ref->Owner = nullptr;
  Ref<TOY_Base> keyless(create<TOY_Base>(false));
  keyless->Caption.set("x");
  Ref<TOY_Widget> plain = widget("alpha", 1);

  // An absent text means that no path can be built: a key is null, a reference key is null, or the
  // class has no keys. In the reference row the inner path is itself a quoted string, so its
  // quotes are escaped once more.
  struct row {
    const char* what;
    const Instance* inst;
    std::optional<std::string> text;
  } rows[] = {
      {"string and numeric keys", plain.get(), "TOY_Widget.Name=\"alpha\",Slot=1"},
      {"quoting", quoted.get(), R"(TOY_Widget.Name="a\"b\\c,d",Slot=7)"},
      {"boolean, signed and reference keys", keyed.get(),
       R"(TOY_Keyed.On=TRUE,Delta=-5,Label="x",Owner="TOY_Widget.Name=\"alpha\",Slot=1")"},
      {"a null key", null_key.get(), std::nullopt},
      {"a null reference key", null_ref.get(), std::nullopt},
      {"a class without keys", keyless.get(), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(instance_to_model_path(r.inst), r.text) << r.what;
}

TEST_F(Kit, KeyEqualityLooksAtKeysOnly) {
  Ref<TOY_Widget> a = widget("alpha", 1);
  Ref<TOY_Widget> b = widget("alpha", 1);
  b->Caption.set("other caption");
  b->Level.set(9);
  EXPECT_TRUE(key_eq(a.get(), b.get()));
  b->Slot.set(2);
  EXPECT_FALSE(key_eq(a.get(), b.get()));
  // The job's key has the same text as the widget's name, so equal key values in another class are
  // still not enough.
  Ref<TOY_Job> job(create<TOY_Job>(false));
  job->InstanceID.set("alpha");
  EXPECT_FALSE(key_eq(a.get(), job.get()));

  // A reference key compares the keys of the instances referred to.
  Ref<TOY_WidgetJob> l1(create<TOY_WidgetJob>(false));
  l1->Widget = clone(a.get());
  l1->Job = clone(job.get());
  Ref<TOY_WidgetJob> l2(clone(l1.get()));
  // Only the widget's caption and the link's own note differ now, and neither is a key. The clone
  // is deep, so l1 keeps its own widget.
  l2->Widget->Caption.set("a copy");
  l2->Note.set("different");
  EXPECT_TRUE(key_eq(l1.get(), l2.get()));
  // A change to a key one level down must make the links unequal.
  l2->Job->InstanceID.set("beta");
  EXPECT_FALSE(key_eq(l1.get(), l2.get()));
}

TEST(KitDatetime, TextsAndParseBack) {
  // 2026-12-29 10:30:45.123456 UTC.
  const sint64 at = 1798540245123456;
  // Each row is checked both ways, value to text and text to value. The first three share one
  // instant, so only the local time moves: 10:30 UTC prints as 11:30 with +060 and as 05:30 with
  // -300. The last interval gives each field its own digit, from 3 days down to 7 microseconds, so
  // swapped fields would show.
  struct row {
    Datetime value;
    const char* text;
  } rows[] = {
      {Datetime::make_timestamp(at, 60), "20261229113045.123456+060"},
      {Datetime::make_timestamp(at, -300), "20261229053045.123456-300"},
      {Datetime::make_timestamp(at, 0), "20261229103045.123456+000"},
      // Five minutes, the form of the job's removal time.
      {Datetime::make_interval(300000000), "00000000000500.000000:000"},
      {Datetime::make_interval(500000000), "00000000000820.000000:000"},
      {Datetime::make_interval(0), "00000000000000.000000:000"},
      {Datetime::make_interval(((3ull * 24 + 4) * 3600 + 5 * 60 + 6) * 1000000 + 7),
       "00000003040506.000007:000"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.value.ascii(), r.text);
    Datetime back;
    ASSERT_TRUE(back.set(r.text)) << r.text;
    EXPECT_EQ(back, r.value) << r.text;
  }
  // usec() is the UTC count, so the offset of 60 minutes does not alter it.
  EXPECT_EQ(Datetime::make_timestamp(at, 60).usec(), uint64(at));
  // In order: empty, one character short, a wrong sign character, an interval not ending in 000,
  // month 13, and a letter among the digits.
  for (const char* bad : {"", "2026122911304.123456+060", "20261229113045.123456*060",
                          "00000000000500.000000:001", "20261329113045.123456+060",
                          "0000000000x500.000000:000"}) {
    // Starts from a value that none of the texts describes, so that a failed set() which changed
    // the object would be noticed.
    Datetime d = Datetime::make_interval(42);
    EXPECT_FALSE(d.set(bad)) << bad;
    EXPECT_EQ(d, Datetime::make_interval(42));
  }
}

TEST_F(Kit, ValuesByFeatureName) {
  Ref<TOY_Widget> w = widget("alpha", 1);
  // The name matches in spite of its case, and uint16 is the type that Level accepts. The same 7
  // as uint32 is refused below, so numbers are not converted.
  EXPECT_TRUE(set_value(w.get(), "level", Value{uint16(7)}));
  EXPECT_EQ(w->Level.value, 7);
  EXPECT_FALSE(set_value(w.get(), "Level", Value{uint32(7)}));
  EXPECT_FALSE(set_value(w.get(), "Nothing", Value{uint16(7)}));
  // Configure is a method and has no value to set, though the name is found.
  EXPECT_FALSE(set_value(w.get(), "Configure", Value{}));
  auto name = get_value(w.get(), "Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(std::get<String>(name->data), String("alpha"));
  EXPECT_TRUE(get_value(w.get(), "Caption")->null());
  // An empty Value is accepted and makes the property null.
  EXPECT_TRUE(set_value(w.get(), "Name", Value{}));
  EXPECT_TRUE(w->Name.null);

  Ref<TOY_Base> detail(create<TOY_Base>(false));
  detail->Caption.set("inner");
  EXPECT_TRUE(set_value(w.get(), "Detail", Value{Ref<Instance>(clone(detail.get()))}));
  ASSERT_NE(w->Detail, nullptr);
  EXPECT_EQ(w->Detail->Caption.value, String("inner"));
  // Detail is declared as TOY_Base, and TOY_Job derives from it, so the subclass is accepted and
  // replaces the clone set before.
  EXPECT_TRUE(set_value(w.get(), "Detail", Value{Ref<Instance>(create<TOY_Job>(false))}));
  EXPECT_EQ(w->Detail->meta_class, &TOY_Job::static_meta_class);
  // An alert is no TOY_Base.
  EXPECT_FALSE(set_value(w.get(), "Detail", Value{Ref<Instance>(create<TOY_Alert>(false))}));
  // The refused alert must not have displaced the job.
  EXPECT_EQ(w->Detail->meta_class, &TOY_Job::static_meta_class);
}

// What the callbacks below have seen. The flag records an instance that arrives after the end
// call, which the totals alone would not reveal.
struct calls {
  int instances = 0;
  int ends = 0;
  int last_status = -99;
  bool instance_after_end = false;
};

// A null instance is the end call and carries the status. Any other instance arrives with a
// reference that the callback owns, so it must be released here or TearDown finds it alive.
bool count_proc(Instance* inst, int status, void* data) {
  auto* c = static_cast<calls*>(data);
  if (!inst) {
    ++c->ends;
    c->last_status = status;
  } else {
    if (c->ends) c->instance_after_end = true;
    ++c->instances;
    unref(inst);
  }
  return true;
}

// This callback type has no status parameter, so 0 is passed on.
bool count_indication(Instance* inst, void* data) { return count_proc(inst, 0, data); }

TEST_F(Kit, HandlersTakeInstancesOverAndEndOnce) {
  calls c;
  Enum_Instances_Handler<TOY_Widget> h{{count_proc, &c}};
  // steal() gives the reference to the handler, and count_proc lets it go.
  h.handle(widget("alpha", 1).steal());
  h.handle(widget("beta", 2).steal());
  h.end(ENUM_INSTANCES_FAILED);
  EXPECT_EQ(c.instances, 2);
  EXPECT_EQ(c.ends, 1);
  EXPECT_EQ(c.last_status, ENUM_INSTANCES_FAILED);
  EXPECT_FALSE(c.instance_after_end);

  calls ind;
  // Made with new so that the test decides when the handler dies: no end call may come before the
  // delete, and exactly one must come with it.
  auto* handler = new Indication_Handler<TOY_Alert>(count_indication, &ind);
  handler->handle(create<TOY_Alert>(false));
  EXPECT_EQ(ind.instances, 1);
  EXPECT_EQ(ind.ends, 0);
  delete handler;
  EXPECT_EQ(ind.ends, 1);
  EXPECT_EQ(ind.instances, 1);
}

provider_registration unused_registration = {"m", "TOY_Job_Provider", nullptr, nullptr, nullptr};

TEST_F(Kit, AnUnknownKindLetterLeavesTheResultUntouched) {
  // Static storage starts out zeroed, so the null adapter and the count of 0 checked below are the
  // block's initial state.
  static CMPI_Static_Data block;
  int marker = 0;
  // Points at a local and not at null, so a call that merely cleared the result would be caught
  // too.
  void* result = &marker;
  EXPECT_EQ(cimple_cmpi_adapter('C', &block, &unused_registration, nullptr, nullptr,
                                "TOY_Job_Provider", 'X', &result),
            -1);
  EXPECT_EQ(result, &marker);
  EXPECT_EQ(block.adapter, nullptr);
  EXPECT_EQ(block.references, 0u);
}

// Only serves as a valid Proc; creation fails before it could run.
void* never_run(void* arg) { return arg; }

// The context is thread_local, so a fresh std::thread has none, whatever the test's own thread may
// hold.
TEST_F(Kit, OutsideAKitContextNothingReachesTheServer) {
  std::thread outside([] {
    EXPECT_FALSE(has_context());
    Ref<TOY_Widget> model(create<TOY_Widget>(false));
    model->Name.set("alpha");
    model->Slot.set(1);
    EXPECT_EQ(cimom::get_instance("toy/cimv2", model.get()), nullptr);
    // Asks for the opposite of the current setting, so that a call which took effect would show.
    const bool before = unload_allowed();
    allow_unload(!before);
    EXPECT_EQ(unload_allowed(), before);
    Thread t;
    EXPECT_EQ(Thread::create_joinable(t, never_run, nullptr), -1);
    EXPECT_FALSE(t.started());
    void* r = nullptr;
    // t was never started, so join returns before it touches a broker or r.
    EXPECT_EQ(Thread::join(t, r), -1);
  });
  // Waits until the thread has released its model, before TearDown counts the instances.
  outside.join();
}

}  // namespace
}  // namespace cimple
