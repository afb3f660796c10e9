// TEMPORARY stand-ins for the channel's exclusive use under the device lock
// (its interrupt-mask and control registers), until media management builds
// them: they count their calls and run the test script when one is set.
#pragma once

struct vortel_channel;

void kelvane_exclusive_lock_enter(struct vortel_channel *ch);
void kelvane_exclusive_lock_exit(struct vortel_channel *ch);

struct kelvane_exclusive_lock_script {
  void (*enter)(struct vortel_channel *ch);
  void (*exit)(struct vortel_channel *ch);
  int enters, exits;  // calls so far
};
extern struct kelvane_exclusive_lock_script kelvane_exclusive_lock_script;
