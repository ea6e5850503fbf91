#include "framework/result_file_plugin.h"

ResultFilePlugin::ResultFilePlugin(const std::string& uuid) : Plugin(uuid) {}

int ResultFilePlugin::writeContinuousResult(const std::string&, const pwr::SystemMetadata&,
                                            const std::vector<pwr::Metadata*>&, pwr::PVBuffer&) {
    return 0;
}

int ResultFilePlugin::writeResultFile(const std::string&, const pwr::SystemMetadata&,
                                      const std::vector<pwr::Metadata*>&, const std::vector<std::string>&) {
    return 0;
}

void ResultFilePlugin::discardResultStart(const std::string&) {}

int ResultFilePlugin::writeResultStart(const std::string&, const pwr::SystemMetadata&,
                                       const std::vector<pwr::Metadata*>&) {
    return 0;
}
