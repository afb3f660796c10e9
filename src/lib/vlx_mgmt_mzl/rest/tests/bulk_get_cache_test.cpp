// Filing bulk replies by type and uuid.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vlx_mgmt_mzl/rest/bulk_get_cache.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"

namespace {

using vlx::bulk_get_cache;

std::shared_ptr<Json::Value> json(const std::string& text) {
  auto v = std::make_shared<Json::Value>();
  EXPECT_TRUE(vlx::rest_json::parse(text.data(), text.data() + text.size(), *v)) << text;
  return v;
}

// Starts from an empty set, because the cache adds to the set it is given.
std::set<std::string> uuids(bulk_get_cache& cache, const std::string& type) {
  std::set<std::string> out;
  cache.get_uuids_for_obj_type(type, out);
  return out;
}

TEST(bulk_get_cache, a_type_is_the_complete_list_and_filed_values_change_in_place) {
  bulk_get_cache cache;
  cache.refresh(json(R"({"retval":0,"host":[{"uuid":"A","n":1},{"uuid":"B","n":2}]})"));
  EXPECT_EQ(uuids(cache, "host"), (std::set<std::string>{"A", "B"}));
  // "retval" is a number, not an array, so it files no type.
  EXPECT_TRUE(uuids(cache, "retval").empty());
  const auto a = cache.get_json("host", "A");
  const auto b = cache.get_json("host", "B");

  // B is updated inside the value already handed out, so holders of the pointer see "extra". A
  // drops out of the list, yet the old pointer keeps its contents.
  cache.refresh(json(R"({"host":[{"uuid":"B","n":2,"extra":true}]})"));
  EXPECT_EQ(uuids(cache, "host"), (std::set<std::string>{"B"}));
  EXPECT_EQ(cache.get_json("host", "B"), b);
  EXPECT_TRUE((*b)["extra"].asBool());
  EXPECT_EQ((*a)["n"], 1);
  EXPECT_TRUE(cache.get_json("host", "A")->isNull());

  // An unchanged object keeps its value; another type leaves this one alone.
  const Json::Value before = *b;
  cache.refresh(json(R"({"label":[{"uuid":"L"}],"host":[{"uuid":"B","n":2,"extra":true}]})"));
  EXPECT_EQ(*cache.get_json("host", "B"), before);
  // A type missing from a reply keeps its objects; one present with an empty array loses them all.
  cache.refresh(json(R"({"label":[]})"));
  EXPECT_EQ(uuids(cache, "host"), (std::set<std::string>{"B"}));
  cache.refresh(json(R"({"host":[]})"));
  EXPECT_TRUE(uuids(cache, "host").empty());
}

TEST(bulk_get_cache, elements_without_a_usable_uuid_are_passed_over) {
  bulk_get_cache cache;
  // Of two elements with the same uuid the later wins, so A ends with 2. No uuid, a bare number
  // and an object as uuid are skipped, while a null uuid is filed under the empty string.
  cache.refresh(json(R"({"host":[{"uuid":"A","v":1},{"uuid":"A","v":2},{"name":"no uuid"},
                               7,{"uuid":{"x":1}},{"uuid":null,"v":3}]})"));
  EXPECT_EQ(uuids(cache, "host"), (std::set<std::string>{"", "A"}));
  EXPECT_EQ((*cache.get_json("host", "A"))["v"], 2);
  EXPECT_EQ((*cache.get_json("host", ""))["v"], 3);

  // Roots other than an object file nothing.
  cache.refresh(json(R"([{"uuid":"Z"}])"));
  cache.refresh(json("null"));
  cache.refresh(nullptr);
  EXPECT_EQ(uuids(cache, "host"), (std::set<std::string>{"", "A"}));
}

TEST(bulk_get_cache, single_objects_and_unknown_uuids) {
  bulk_get_cache cache;
  // An unknown uuid yields a pointer to a JSON null, not a null pointer. That value is not filled
  // in when the object is filed later.
  const auto unknown = cache.get_json("host", "C");
  EXPECT_TRUE(unknown->isNull());
  // Filed under the uuid of the call, not the "other" in the document.
  cache.refresh_individual_object("host", "C", json(R"({"uuid":"other","v":1})"));
  EXPECT_TRUE(unknown->isNull());
  EXPECT_EQ((*cache.get_json("host", "C"))["v"], 1);

  std::set<std::string> kept{"zz"};
  cache.get_uuids_for_obj_type("host", kept);
  EXPECT_EQ(kept, (std::set<std::string>{"C", "zz"}));
  cache.get_uuids_for_obj_type("none", kept);
  EXPECT_EQ(kept.size(), 2u);
}

}  // namespace
