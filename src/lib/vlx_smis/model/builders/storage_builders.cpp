// The module as a disk drive, the block storage it presents and its
// statistics.
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/builders/builders.h"

namespace cimple {

using builder_support::put;

namespace {
// Decimal megabytes, rounded down.
uint64 megabytes(uint64 bytes) { return bytes / 1000000; }
}  // namespace

// Writes the properties that are set once when the module object is built. The identifying names
// follow in populate_ssd_key_properties, Availability in Quillon::updateSSD and HealthState in
// Quillon::update_health. The format record may be null; ref and nbm may not.
void populate_ssd(const Ref<VLX_LogicalSSD>& ref, const std::string& name_space,
                  const std::string& system_name, const std::string& manufacturer,
                  const nbm_record& nbm, const format_record& format) {
  VLX_LogicalSSD& s = *ref;
  s.name_space = name_space;
  put(s.CreationClassName, "VLX_LogicalSSD");
  put(s.SystemCreationClassName, "VLX_ComputerSystem");
  put(s.SystemName, system_name);
  // An empty or absent format record (no format information yet) leaves
  // the block sizes unwritten rather than showing 0.
  VLX_PUT_PRESENT(s.DefaultBlockSize, nbm, shipped_sector_size_bytes);
  // The null test must come before the reads, which go through the record. DefaultBlockSize stands
  // outside it because it comes from the module's own record.
  if (format) {
    VLX_PUT_PRESENT(s.MinBlockSize, format, min_sector_size_bytes);
    VLX_PUT_PRESENT(s.MaxBlockSize, format, max_sector_size_bytes);
    // The record holds a number, so it is compared with 0 to give a boolean; an absent field
    // leaves the property unwritten.
    if (format->has_power_of_two_sector_size())
      put(s.PowerOfTwoBlockSize, format->get_power_of_two_sector_size() != 0);
    VLX_PUT_PRESENT(s.BlockSizeMultiplier, format, sector_size_multiplier);
  }
  put(s.Caption, "Logical SSD");
  put(s.Description,
      "An instance derived from the DiskDrive class representing an attached " + manufacturer +
          " drive.");
  // This stays 2 for a detached module too: the refresh expresses attachment for the SSD through
  // Availability alone.
  put(s.EnabledState, 2);
  put(s.MediaIsLocked, true);
  put<uint16>(s.OperationalStatus, {2});
  put<uint16>(s.Capabilities, {3, 4, 12});
}

// DeviceID takes the module's device name, while Name and both suffixed texts follow the storage
// device. The two names have the same type, so swapping them would still compile.
void populate_ssd_key_properties(const Ref<VLX_LogicalSSD>& ref, const char* device_name,
                                 const char* storage_device_name, const std::string& storage_key) {
  if (!ref) return;
  put(ref->DeviceID, device_name);
  put(ref->Name, storage_device_name);
  put(ref->ElementName, storage_key + ":ssd");
  put(ref->InstanceID, storage_key + ":ssd");
}

// The extent's EnabledState, Availability and block figures are not written here, as they depend
// on whether the module is attached; Quillon::updateStorage sets them.
void populate_storage(const Ref<VLX_StorageExtent>& ref, const std::string& name_space,
                      const std::string& system_name, const std::string& manufacturer) {
  VLX_StorageExtent& e = *ref;
  e.name_space = name_space;
  put(e.CreationClassName, "VLX_StorageExtent");
  put(e.SystemCreationClassName, "VLX_ComputerSystem");
  put(e.SystemName, system_name);
  put(e.Access, 3);
  put(e.Caption, "SSD Storage");
  put(e.Description,
      "An instance derived from the StorageExtent class representing the storage of an "
      "attached " +
          manufacturer + " drive.");
  put(e.DataOrganization, 2);
  put(e.DataRedundancy, 1);
  put<uint16>(e.OperationalStatus, {2});
  put<uint16>(e.ExtentStatus, {17});
  put(e.IsBasedOnUnderlyingRedundancy, false);
  put(e.Primordial, true);
  put(e.Purpose, "High-performance NAND flash storage");
  put(e.SequentialAccess, false);
}

// The suffix ":extent" keeps this InstanceID apart from the logical SSD's, which is built on the
// same storage key with ":ssd". DeviceID and Name are the same for both instances.
void populate_storage_key_properties(const Ref<VLX_StorageExtent>& ref, const char* device_name,
                                     const char* storage_device_name,
                                     const std::string& storage_key) {
  if (!ref) return;
  put(ref->DeviceID, device_name);
  put(ref->InstanceID, storage_key + ":extent");
  put(ref->Name, storage_device_name);
  put(ref->ElementName, storage_key + ":extent");
  put(ref->NameFormat, 12);
}

// The two capacities are written here and not by Quillon::updateStats, so they keep the values
// from construction. The counters, RAM figures and logical capacity belong to the refresh.
void populate_stats(const Ref<VLX_SSDStatistics>& ref, const std::string& name_space,
                    const std::string& /*system_name*/, const std::string& manufacturer,
                    const nbm_record& nbm, const format_record& format) {
  VLX_SSDStatistics& s = *ref;
  s.name_space = name_space;
  put(s.Caption, "SSD Statistics");
  put(s.Description,
      "An instance derived from the StatisticalData class representing the individual "
      "statistics of a " +
          manufacturer + " drive.");
  if (nbm->has_device_label())
    put(s.ElementName, "Statistics for " + manufacturer + " drive " +
                           builder_support::text_of(nbm->get_device_label()));
  // The size is divided by 1000000 and rounded down: 1600321314816 bytes show as 1600321, and
  // anything below 1000000 shows as 0.
  if (nbm->has_factory_size_bytes())
    put(s.TotalDataMByteCapacity, megabytes(nbm->get_factory_size_bytes()));
  // The format record may be null, so it is tested before its field is asked for. Without it the
  // usable capacity stays unwritten while the total may still show.
  if (format && format->has_max_size_bytes())
    put(s.UsableDataMByteCapacity, megabytes(format->get_max_size_bytes()));
}

// Uses the device key, not the storage key, so the statistics keep their InstanceID when the
// storage device name changes.
void populate_stats_key_properties(const Ref<VLX_SSDStatistics>& ref,
                                   const std::string& device_key) {
  if (!ref) return;
  put(ref->InstanceID, device_key + ":stats");
}

}  // namespace cimple
