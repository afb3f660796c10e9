// The firmware, provider and driver software identities and the module's
// firmware installation service.
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <vector>

#include "vlx_mgmt/mgmt_api/production_mgmt_api.h"
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

namespace {

// The provider's build number.
constexpr const char* provider_build_number = "31";

// The number passes through a signed 32-bit type on its way to text, so 12 prints as "12" and
// 4294967295 prints as "-1".
std::string decimal(std::uint32_t v) { return std::to_string(static_cast<std::int32_t>(v)); }

// The rows the provider and the driver identity share: state, key, names.
// `role` ends the InstanceID, `what` names the software.
void put_host_identity(VLX_SoftwareIdentity& s, const std::string& system_name,
                       const std::string& manufacturer, bool available, const char* role,
                       std::initializer_list<uint16> classifications, const std::string& what) {
  // An unavailable driver reports HealthState 0 and OperationalStatus {0}; an available one
  // reports 5 and {2}. The provider identity passes true and so takes the second pair.
  put(s.HealthState, available ? 5 : 0);
  put<uint16>(s.OperationalStatus, {static_cast<uint16>(available ? 2 : 0)});
  // With manufacturer M, system S and role "driver" the InstanceID is "M:S:driver". The role is
  // what keeps the provider and driver instances of one host apart, so two callers must not share
  // one.
  put(s.InstanceID, manufacturer + ":" + system_name + ":" + role);
  put(s.Caption, "Software Identity");
  put(s.Classifications, classifications);
  put(s.Description, "An instance derived from the SoftwareIdentity class representing the " +
                         manufacturer + " " + what + ".");
  put(s.ElementName, manufacturer + " " + what);
  put(s.IsEntity, true);
  put(s.Manufacturer, manufacturer);
  put(s.Name, manufacturer + " " + what);
}


}  // namespace

// Builds two parallel arrays in which entry i of the values belongs to entry i of the types. A new
// type needs its value appended at the same position, or the pairs shift. The status text is "2,
// 6" for true and "0" for false, and is a single array entry despite the comma.
void populate_software_identity_idinfo(const Ref<VLX_SoftwareIdentity>& ref,
                                       const std::string& value, bool status) {
  Array<String> types;
  types.append(String("SoftwareID"));
  types.append(String("SoftwareStatus"));
  ref->IdentityInfoType.set(types);
  Array<String> values;
  values.append(String(value));
  values.append(String(status ? "2, 6" : "0"));
  ref->IdentityInfoValue.set(values);
}

// Fills everything about the firmware identity except the InstanceID, which
// populate_firmware_key_properties adds once the device name is known. Both ref and nbm are
// dereferenced untested, so neither may be null. Fields missing from the record leave their
// properties unwritten.
void populate_firmware(const Ref<VLX_SoftwareIdentity>& ref, const std::string& name_space,
                       const std::string& manufacturer, const nbm_record& nbm) {
  VLX_SoftwareIdentity& s = *ref;
  s.name_space = name_space;
  // The name is built around the UUID, so without one ElementName and Name stay unwritten instead
  // of naming a drive with a gap in the text.
  if (nbm->has_uuid()) {
    const std::string name =
        manufacturer + " drive " + builder_support::text_of(nbm->get_uuid()) + " Firmware";
    put(s.ElementName, name);
    put(s.Name, name);
  }
  VLX_PUT_PRESENT(s.MajorVersion, nbm, fw_current_major_ver);
  VLX_PUT_PRESENT(s.MinorVersion, nbm, fw_current_minor_ver);
  VLX_PUT_PRESENT(s.RevisionNumber, nbm, fw_current_micro_ver);
  const bool has_revision = nbm->has_fw_current_revision();
  // The revision goes to the large build number whatever its size, unlike the provider's build
  // number, which is sorted by range. Without a revision the flag is not written either.
  if (has_revision) {
    put(s.IsLargeBuildNumber, true);
    put(s.LargeBuildNumber, uint64{nbm->get_fw_current_revision()});
  }
  const bool has_major = nbm->has_fw_current_major_ver();
  const bool has_minor = nbm->has_fw_current_minor_ver();
  const bool has_micro = nbm->has_fw_current_micro_ver();
  // The text takes one of three forms. Numbers 8, 9 and 3 with revision 1234 give "8.9.3.1234",
  // the same without a revision gives "8.9.3", and a revision alone gives "1234". If just one or
  // two of the three numbers are present, nothing is formed, since a shortened text could be read
  // as a different version.
  std::string version;
  bool formed = false;
  if (!has_major && !has_minor && !has_micro && has_revision) {
    version = decimal(nbm->get_fw_current_revision());
    formed = true;
  } else if (has_major && has_minor && has_micro) {
    version = decimal(nbm->get_fw_current_major_ver()) + "." +
              decimal(nbm->get_fw_current_minor_ver()) + "." +
              decimal(nbm->get_fw_current_micro_ver());
    if (has_revision) version += "." + decimal(nbm->get_fw_current_revision());
    formed = true;
  }
  if (formed) put(s.VersionString, version);
  // This runs even when no version was formed; the SoftwareID entry is then an empty text, while
  // VersionString above stays unwritten.
  populate_software_identity_idinfo(ref, version, true);
  put(s.Caption, "Software Identity");
  put<uint16>(s.Classifications, {10});
  put(s.Description, "An instance derived from the SoftwareIdentity class representing " +
                         manufacturer + " drive firmware.");
  put(s.HealthState, 5);
  put(s.IsEntity, true);
  put(s.Manufacturer, manufacturer);
  put<uint16>(s.OperationalStatus, {2});
}

void populate_firmware_key_properties(const Ref<VLX_SoftwareIdentity>& ref,
                                      const std::string& device_key) {
  if (!ref) return;
  put(ref->InstanceID, device_key + ":firmware");
}

// The version comes first and a blank ends it, which populate_provider_version relies on when it
// takes the leading tokens as the version numbers.
std::string provider_version_text() {
  return vlx::get_mgmt_sw_version() + " " + vlx::get_mgmt_source_revision();
}

// The whole text is kept in VersionString, while its leading tokens are split out as numbers.
// "4.2.1 977" gives the tokens 4, 2, 1 and 977, of which the first three become major 4, minor 2
// and revision 1.
void populate_provider_version(const Ref<VLX_SoftwareIdentity>& ref, const std::string& version,
                               const std::string& build_number) {
  VLX_SoftwareIdentity& s = *ref;
  // The first three tokens of the text (split at blanks, tabs and points)
  // are the major, minor and revision numbers.
  std::vector<std::string> tokens;
  std::string token;
  for (const char c : version) {
    if (c == ' ' || c == '\t' || c == '.') {
      // Empty tokens are dropped, so neighbouring separators count as one: "4. 2" still gives 4
      // and 2.
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  // The last token has no separator behind it to push it, so it is added here.
  if (!token.empty()) tokens.push_back(token);
  Property<uint16>* numbers[] = {&s.MajorVersion, &s.MinorVersion, &s.RevisionNumber};
  // With fewer than three tokens the remaining numbers stay unwritten. strtoul reads leading
  // digits, so "3b" gives 3 and a token without leading digits gives 0.
  for (std::size_t i = 0; i < 3 && i < tokens.size(); ++i)
    put(*numbers[i], std::strtoul(tokens[i].c_str(), nullptr, 10));
  put(s.VersionString, version);
  // A text without leading digits converts to 0 and so lands in the small branch below.
  const unsigned long long b = std::strtoull(build_number.c_str(), nullptr, 10);
  // 65535 is the largest number that goes to BuildNumber; 65536 goes to LargeBuildNumber. The flag
  // tells a reader which of the two to look at, so it must change together with the choice. The
  // property not chosen is left as it was, not cleared.
  if (b < 65536) {
    put(s.IsLargeBuildNumber, false);
    put(s.BuildNumber, b);
  } else {
    put(s.IsLargeBuildNumber, true);
    put(s.LargeBuildNumber, b);
  }
  populate_software_identity_idinfo(ref, version, true);
}

// The provider identity is complete after this call, InstanceID included, because it depends on
// the host and not on a module's device name. The shared rows and the version write different
// properties.
void populate_provider_sw(const Ref<VLX_SoftwareIdentity>& ref, const std::string& name_space,
                          const std::string& system_name, const std::string& manufacturer) {
  ref->name_space = name_space;
  put_host_identity(*ref, system_name, manufacturer, true, "provider", {3, 4, 5, 7},
                    "CIM provider software");
  populate_provider_version(ref, provider_version_text(), provider_build_number);
}

// Writes no version property; availability affects just HealthState and OperationalStatus, so the
// identity keeps its name and key while the driver is absent.
void populate_driver_sw(const Ref<VLX_SoftwareIdentity>& ref, const std::string& name_space,
                        const std::string& system_name, const std::string& manufacturer,
                        bool available) {
  ref->name_space = name_space;
  // The provider core writes the driver's version.
  put_host_identity(*ref, system_name, manufacturer, available, "driver", {2},
                    "driver software");
}

// Name and InstanceID are left to populate_firmware_update_key_properties; the available versions
// and the firmware directory are written by Quillon::update_firmware on each refresh.
void populate_firmware_update(const Ref<VLX_SoftwareInstallationService>& ref,
                              const std::string& name_space, const std::string& system_name,
                              const std::string& /*manufacturer*/) {
  VLX_SoftwareInstallationService& s = *ref;
  s.name_space = name_space;
  put(s.CreationClassName, "VLX_SoftwareInstallationService");
  put(s.SystemCreationClassName, "VLX_ComputerSystem");
  put(s.SystemName, system_name);
}

// The suffix ":firmware update" differs from the ":firmware" of the module's firmware identity,
// which is built on the same device key.
void populate_firmware_update_key_properties(const Ref<VLX_SoftwareInstallationService>& ref,
                                             const char* device_name,
                                             const std::string& device_key) {
  if (!ref) return;
  put(ref->Name, device_name);
  put(ref->InstanceID, device_key + ":firmware update");
}

}  // namespace cimple
