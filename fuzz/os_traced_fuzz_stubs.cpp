// The OS-traced plug-ins' fuzz targets run without the management instrumentation: the
// device classes are only asked for at collection time, which no fuzz input reaches.
#include "plugins/core/os_traced/acpi_d_state.h"

int getDeviceNames(std::map<std::string, std::string>&) {
    return 1;
}
