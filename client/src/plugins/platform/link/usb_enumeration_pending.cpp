/*
 * Answers host-controller enumeration with the fixed status 2, reading no hardware.
 */
#include "plugins/platform/link/link_state_common.h"
int LinkStateCommon::enumerateHostControllers() { return 2; }
