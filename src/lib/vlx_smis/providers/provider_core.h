// What the provider classes call of the provider core: the singleton's
// user count and instance, one enumeration per served class, the acting
// methods and the control of alert indications. The provider library links
// one core that defines these members (the production core, or the tests'
// recording core); the provider classes are the same code over either.
// instance() answers null when the provider could not start; the provider
// classes then answer the request as failed.
#pragma once

#include "vlx_smis/core/production_vlx_provider.h"
