// TEMPORARY format services (see the header): nothing is formatted or
// pending.
#include "standins/format_services.h"

int vlx_check_format_features(struct vortel_channel *, int) { return 0; }
int vlx_format_lookup_pending(struct vortel_channel *) { return 0; }
