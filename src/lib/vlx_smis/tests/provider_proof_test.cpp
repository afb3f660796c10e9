// The load rules, shown on the built libraries: neither the provider nor the
// device library has a dynamic relocation against an mzl_* name it defines,
// the provider exports exactly its generated list, and with the provider's
// forwarders in the global scope every slot is bound into libmzl.so (or to
// its row's fallback), never to a forwarder, and the library's own calls
// stay inside it; its CIM module entry and factories are exported as
// generated too.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "vlx_mgmt/common/shared_library.h"
#include "vlx_mgmt_mzl/generated/mzl_forwarders.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The names a library defines in its dynamic symbol table.
std::set<std::string> defined_symbols(const char* lib) {
  std::set<std::string> names;
  std::istringstream in(run(std::string(VLX_READELF) + " --dyn-syms -W '" + lib + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(s >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':' || ndx == "UND" || ndx == "Ndx") continue;
    if (bind != "GLOBAL" && bind != "WEAK") continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

// The symbol names that the library's dynamic relocations refer to.
std::set<std::string> relocated_symbols(const char* lib) {
  std::set<std::string> names;
  std::istringstream in(run(std::string(VLX_READELF) + " -rW '" + lib + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string offset, info, type, value, name;
    if (!(s >> offset >> info >> type >> value >> name)) continue;
    if (type.rfind("R_", 0) != 0) continue;
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

void expect_no_relocation_against_own_mzl_names(const char* lib) {
  SCOPED_TRACE(lib);
  const std::set<std::string> defined = defined_symbols(lib);
  int own = 0;
  for (const std::string& name : defined) own += name.rfind("mzl_", 0) == 0;
  EXPECT_GT(own, 0);  // the check sees the library's exports at all
  for (const std::string& name : relocated_symbols(lib)) {
    EXPECT_FALSE(name.rfind("mzl_", 0) == 0 && defined.count(name)) << name;
  }
}

TEST(ProviderProof, NoLibraryRelocatesAnMzlNameItDefines) {
  expect_no_relocation_against_own_mzl_names(VLX_PROVIDER_PATH);
#ifdef VLX_REAL_LIBMZL
  expect_no_relocation_against_own_mzl_names(VLX_REAL_LIBMZL);
#endif
  expect_no_relocation_against_own_mzl_names(VLX_FIXTURE_LIBMZL);
}

std::set<std::string> names_in(const char* path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string name;
  while (in >> name) names.insert(name);
  return names;
}

TEST(ProviderProof, TheProviderExportsExactlyTheGeneratedList) {
  std::set<std::string> expected = names_in(VLX_PROVIDER_EXPORTS);
  const std::set<std::string> os_storage = names_in(VLX_OS_STORAGE_EXPORTS);
  ASSERT_EQ(os_storage.size(), 174u);  // the OS-storage library's generated list
  // 883 forwarders, libmzl_symbols and the OS-storage names.
  ASSERT_EQ(expected.size(), 884u + os_storage.size());
  // The CIM provider module's entries: cimple_module and the factories.
  const std::set<std::string> module = names_in(VLX_CIM_EXPORTS);
  ASSERT_EQ(module.size(), 259u);
  EXPECT_EQ(module.count("cimple_module"), 1u);
  for (const std::string& n : module) EXPECT_TRUE(expected.insert(n).second) << n;
  const std::set<std::string> defined = defined_symbols(VLX_PROVIDER_PATH);
  EXPECT_EQ(defined, expected);
  for (const std::string& n : os_storage) EXPECT_EQ(defined.count(n), 1u) << n;
}

// Two names for each provider and kind it offers: six for each of the 27
// associations, four for the indication class and each of the 23 others.
TEST(ProviderProof, TheProviderExportsItsModuleEntryAndTwoHundredFiftyEightFactories) {
  const std::set<std::string> defined = defined_symbols(VLX_PROVIDER_PATH);
  EXPECT_EQ(defined.count("cimple_module"), 1u);
  std::size_t factories = 0, associations = 0, indications = 0;
  for (const std::string& n : defined) {
    const auto at = n.find("_Create_");
    if (at == std::string::npos || n.size() < 2 || n.compare(n.size() - 2, 2, "MI") != 0) continue;
    ++factories;
    const std::string kind = n.substr(at + 8);
    associations += kind == "AssociationMI";
    indications += kind == "IndicationMI";
    // Both name forms exist.
    const bool full = at > 9 && n.compare(at - 9, 9, "_Provider") == 0;
    const std::string other = full ? n.substr(0, at - 9) + n.substr(at)
                                   : n.substr(0, at) + "_Provider" + n.substr(at);
    EXPECT_EQ(defined.count(other), 1u) << n;
  }
  EXPECT_EQ(factories, 258u);
  EXPECT_EQ(associations, 2u * 27);
  EXPECT_EQ(indications, 2u);
}

bool same_file(const char* a, const char* b) {
  char ra[4096], rb[4096];
  return realpath(a, ra) && realpath(b, rb) && std::string(ra) == rb;
}

TEST(ProviderProof, SlotsBindIntoTheLibraryAndItsOwnCallsStayInside) {
  vlx_error e{};
  ASSERT_EQ(mzl_init(0, &e), 0u);
  void* hold = dlopen("libmzl.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(hold, nullptr) << "the fixture was not loaded";

  int into_library = 0;
  for (uint32_t i = 0; i < 884; ++i) {
    const symbol_info& row = libmzl_symbols[i];
    SCOPED_TRACE(row.name);
    void* bound = *row.slot;
    if (bound == nullptr) {
      EXPECT_EQ(row.fallback, nullptr);
      continue;
    }
    // Never the provider's own forwarder of that name.
    EXPECT_NE(bound, dlsym(RTLD_DEFAULT, row.name));
    if (bound == row.fallback) continue;
    Dl_info info{};
    ASSERT_NE(dladdr(bound, &info), 0);
    ASSERT_NE(info.dli_sname, nullptr);
    EXPECT_STREQ(info.dli_sname, row.name);
    EXPECT_TRUE(same_file(info.dli_fname, VLX_FIXTURE_LIBMZL)) << info.dli_fname;
    ++into_library;
  }
  EXPECT_EQ(into_library, 6);  // the fixture's six entry points

  auto calls = reinterpret_cast<int (*)()>(dlsym(hold, "fixture_device_path_calls"));
  auto probe = reinterpret_cast<const char* (*)(vlx_error*)>(dlsym(hold, "fixture_probe"));
  ASSERT_NE(calls, nullptr);
  ASSERT_NE(probe, nullptr);
  const int before = calls();
  EXPECT_STREQ(mzl_device_path(nullptr, &e), "fixture:/dev/vxc0");
  EXPECT_EQ(calls(), before + 1);

  // Unbound, the provider's forwarder answers 18; the library's own call
  // still reaches its own definition.
  mzl_fini();
  e = vlx_error{};
  EXPECT_EQ(mzl_device_path(nullptr, &e), nullptr);
  EXPECT_EQ(e.code, 18u);
  e = vlx_error{};
  EXPECT_STREQ(probe(&e), "fixture:/dev/vxc0");
  EXPECT_EQ(e.code, 0u);
  dlclose(hold);
}

}  // namespace
