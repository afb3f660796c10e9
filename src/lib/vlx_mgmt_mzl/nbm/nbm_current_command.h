// The command now running on a flash module: its operation type, phase and
// progress, each with its own presence, as the module's record shows them,
// and the uuid of the operation that set the command.
//
// It is also the module's hold for one operation at a time: an operation
// claims the module before it asks the library for anything, and only the
// claiming operation sets the phase, clears the command or lets the claim
// go. An operation is known by its uuid and, when it gives one, by the
// object that holds the claim: two operations that were given one uuid are
// still two claimants. A sub-operation of a compound operation runs under its compound's
// claim and neither takes nor checks one; it may still report its phase and
// progress.
//
// Threads: the update pass refreshes operations while provider threads poll
// their progress and read the module; every field is read and written under
// one small mutex, and a read copies all of them in one step.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "vlx_mgmt/common/attribute_type.h"
#include "vlx_mgmt/common/generated/enums.h"

namespace vlx {

class nbm_current_command {
 public:
  // One consistent copy of the fields.
  struct state {
    bool has_command = false;
    operation_type::enumeration command{};
    bool has_phase = false;
    const_string_ptr_t phase;
    bool has_progress = false;
    std::uint8_t progress = 0;
    // The claiming operation's uuid; empty while nobody holds the module.
    std::string owner;
    // The object that claimed it (the operation's handle), or null when
    // the claimant gave none.
    const void* holder = nullptr;
  };

  // Nothing present, unclaimed; the phase text is the common initial phase
  // of operations, not marked present.
  nbm_current_command();
  nbm_current_command(const nbm_current_command&) = delete;
  nbm_current_command& operator=(const nbm_current_command&) = delete;
  virtual ~nbm_current_command();

  state read_current_command() const;

  // Sets command, phase and owner together when nobody else holds the
  // module (a second claim by the owner succeeds and sets them again);
  // false, with nothing changed, while another operation holds it.
  bool try_claim(const std::string& operation, operation_type::enumeration command,
                 const_string_ptr_t phase, const void* holder = nullptr);
  // Clears command, phase and the claim while the operation still holds it;
  // false, with nothing changed, otherwise. The progress stays.
  bool release(const std::string& operation, const void* holder = nullptr);
  bool is_claimed() const;

  // The phase of the claiming operation (or of a sub-operation); ignored
  // from any other operation. Answers whether it was written.
  bool set_current_command_phase(const std::string& operation, const_string_ptr_t phase,
                                 bool is_sub_operation, const void* holder = nullptr);
  // Clears the phase's presence while the operation holds the module.
  bool clear_current_command_phase(const std::string& operation, const void* holder = nullptr);
  // The progress of the claiming operation, of any operation while nobody
  // holds the module (a created operation reports the library's progress),
  // or of a sub-operation.
  bool set_current_command_progress(const std::string& operation, std::uint8_t progress,
                                    bool is_sub_operation, const void* holder = nullptr);

 private:
  // Under mutex_: whether this claimant holds the module.
  bool held_by(const std::string& operation, const void* holder) const;

  mutable std::mutex mutex_;
  state state_;
};

}  // namespace vlx
