#include "plugins/core/results/pvw2_result_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "buffer/pv_buffer.h"
#include "buffer/pv_extensible_backing_store.h"
#include "framework/metadata.h"
#include "framework/plugin_capability.h"
#include "framework/system_metadata.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/tracing/extra_session.h"
#include "plugins/core/tracing/hw_session.h"
#include "plugins/core/tracing/info_session.h"
#include "plugins/core/tracing/os_session.h"
#include "plugins/core/results/pva2_result_file.h"
#include "plugins/core/tracing/symbol_resolver.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/serializer.h"

namespace {

constexpr const char* kUUID = "50288369-5da7-4789-950f-32842b910422";
constexpr uint64_t kVersionMarkerBit = uint64_t{1} << 63;
constexpr const char* kSectionsSuffix = "_sections";

std::string errorText(int errnum) {
    char text[256];
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

// A buffer of `count` fresh spill-to-disk stores, or null when one cannot be made.
std::unique_ptr<pwr::PVBuffer> makeBuffer(uint64_t count) {
    auto* prototype = new pwr::PVExtensibleBackingStore();
    if (!prototype->isOpen()) {
        delete prototype;
        PW_WARNING("WARNING: ERROR creating a store for the replayed records\n");
        return nullptr;
    }
    auto buffer = std::make_unique<pwr::PVBuffer>(prototype, count);
    if (buffer->getStoreCount() != count) {
        PW_WARNING("WARNING: ERROR creating a store for the replayed records\n");
        return nullptr;
    }
    return buffer;
}

uint64_t hardwareThreadCount(const pwr::SystemMetadata& system) {
    std::vector<const pwr::TNode*> threads;
    system.cpuTopology.getAllThreads(threads);
    return threads.size();
}

// Writes the info events of the run into the running info session: 0 or -1.
int writeInfoEvents(const pwr::SystemMetadata& system, const std::vector<const pwr::Metadata*>& records) {
    InfoProvider provider;
    const uint64_t marker = uint64_t{system.appVersion} | kVersionMarkerBit;
    if (!provider.WriteIntEvent(infoEventDescriptor(kMarkerEventId, 30), marker)) {
        PW_WARNING("WARNING: ERROR writing magic marker and version to infoSession.\n");
        return -1;
    }
    if (provider.writeMetadataEvent(infoEventDescriptor(kSystemMetadataEventId, 31), system) != 0) {
        PW_WARNING("WARNING: ERROR writing system metadata info to infoSession.\n");
        return -1;
    }
    // A record that cannot be stored is left out, and the result with everything else is
    // kept: the collected samples are not lost for it.
    for (const pwr::Metadata* record : records) {
        if (provider.writeMetadataEvent(infoEventDescriptor(kMessageMetadataEventId, 32), *record) != 0) {
            PW_ERROR(
                "ERROR: a metadata record (type %d, plug-in %d) could not be stored in the infoSession -- "
                "the reports that need it will be missing\n",
                static_cast<int>(record->getType()), record->getPluginID());
        }
    }
    return 0;
}

}  // namespace

pwr::os::EventDescriptor infoEventDescriptor(uint16_t id, uint8_t opcode) {
    pwr::os::EventDescriptor descriptor;
    descriptor.id = id;
    descriptor.version = 2;
    descriptor.channel = 16;
    descriptor.level = 0;
    descriptor.opcode = opcode;
    descriptor.task = 3000;
    descriptor.keyword = 0x8000000000000000ULL;
    return descriptor;
}

InfoProvider::InfoProvider() : EtwProvider(kInfoProviderGuid) {}

int InfoProvider::writeMetadataEvent(const pwr::os::EventDescriptor& descriptor,
                                     const pwr::Metadata& metadata) {
    pwr::Serializer serializer;
    metadata.serialize(serializer);
    const std::vector<uint8_t>& bytes = serializer.get_buffer();
    errno = 0;
    if (WriteStructEvent(descriptor, bytes.data(), static_cast<int>(bytes.size()))) {
        return 0;
    }
    const int errnum = errno;
    PW_LOG_STREAM(PW_LOG_LEVEL_WARNING) << "ERROR writing serialized metadata info to output file"
                                        << ": errnum=" << errnum << ": " << errorText(errnum) << std::endl;
    return -1;
}

uint32_t findSessionLogs(const std::vector<pwr::Metadata*>& metadata) {
    uint32_t logs = 0;
    for (const pwr::Metadata* record : metadata) {
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "DATA-FILE") {
            continue;
        }
        for (const auto& [key, value] : collector->getValues()) {
            if (key == "ETL") {
                if (value == "_hwSession") {
                    logs |= kHwSessionLog;
                } else if (value == "_extraSession") {
                    logs |= kExtraSessionLog;
                } else if (value == "_osSession") {
                    logs |= kOsSessionLog;
                }
            } else if (key == "PV2" && value == kSectionsSuffix) {
                logs |= kSectionsCompanion;
            }
        }
    }
    return logs;
}

bool sectionsCompanionName(const std::string& etlFileName, std::string& out) {
    std::string named;
    if (!EtwSession::sessionFileName(etlFileName, kSectionsSuffix, named)) {
        return false;
    }
    out = named.substr(0, named.find_last_of('.')) + ".pv2";
    return true;
}

PVW2ResultFile::PVW2ResultFile() : ResultFilePlugin(kUUID) {
    addCapability(new pwr::ResultFilePluginCapability("etl", 2, 0, 0));
}

int PVW2ResultFile::writeResultFile(const std::string& path, const pwr::SystemMetadata& system,
                                    const std::vector<pwr::Metadata*>& metadata,
                                    const std::vector<std::string>& sectionFiles) {
    std::vector<const pwr::Metadata*> records(metadata.begin(), metadata.end());
    pwr::CollectorMetadata companionEntry("DATA-FILE");
    if (!sectionFiles.empty()) {
        // The collectors' sections travel beside the logs as a whole ".pv2" result.
        std::string companion;
        if (!sectionsCompanionName(path, companion)) {
            PW_WARNING("WARNING: ERROR naming the sections file of result %s\n", path.c_str());
            return -1;
        }
        PVA2ResultFile sections;
        if (sections.writeResultFile(companion, system, metadata, sectionFiles) != 0) {
            PW_WARNING("WARNING: ERROR writing the sections file %s\n", companion.c_str());
            return -1;
        }
        companionEntry.addValue("PV2", kSectionsSuffix);
        records.push_back(&companionEntry);
    }
    std::unique_ptr<InfoSession> session;
    try {
        session = std::make_unique<InfoSession>(path, nullptr, nullptr, 0);
    } catch (const std::exception&) {
        PW_WARNING("WARNING: ERROR starting the infoSession(%s)\n", path.c_str());
        return -1;
    }
    if (!session->begin()) {
        PW_WARNING("WARNING: ERROR starting the infoSession(%s)\n", path.c_str());
        return -1;
    }
    if (writeInfoEvents(system, records) != 0) {
        // The session is ended all the same: left running it would hold its name.
        session->end();
        return -1;
    }
    if (!session->end()) {
        PW_WARNING("WARNING: ERROR stopping the infoSession(%s)\n", path.c_str());
        return -1;
    }
    if (EtwSession::isMergeRequired() && !EtwSession::mergeLogs(path)) {
        PW_WARNING("WARNING: Failed to merge etl log files for QDX.\n");
    }
    return 0;
}

int PVW2ResultFile::readResultFile(const std::string& path, uint32_t version, pwr::SystemMetadata& system,
                                   std::vector<pwr::Metadata*>& metadata, pwr::PVBuffer& buffer) {
    // A post-processing starts with empty symbol tables: the modules of an earlier run in
    // the process are not those of this one.
    SymbolResolver::instance().reset();
    try {
        InfoSession info(path, &system, &metadata, version);
        if (!info.postProcessLog()) {
            PW_WARNING("WARNING: ERROR Processing collection metadata failed.\n");
            return -1;
        }
    } catch (const std::exception&) {
        PW_WARNING("WARNING: ERROR Processing collection metadata failed.\n");
        return -1;
    }
    // The records of the run are read under the version the info log's marker gave.
    const uint32_t recordVersion = getInfoSessionVersion();
    const uint64_t threads = hardwareThreadCount(system);
    const uint32_t logs = findSessionLogs(metadata);
    int result = 0;
    std::unique_ptr<pwr::PVBuffer> extra;
    std::unique_ptr<pwr::PVBuffer> hw;
    std::unique_ptr<pwr::PVBuffer> osBuffer;
    std::unique_ptr<pwr::PVBuffer> osRundown;
    std::unique_ptr<pwr::PVBuffer> sections;
    bool goOn = true;
    if (goOn && (logs & kExtraSessionLog) != 0) {
        extra = makeBuffer(1);
        if (extra == nullptr) {
            result = -1;
            goOn = false;
        } else {
            ExtraSession session(path, extra.get());
            setExtraStopTimestamp(system.stopTSC);
            buildExtraRoutes(metadata);
            if (!session.postProcessLog()) {
                PW_WARNING("WARNING: ERROR Processing extra sample data failed.\n");
                result = -1;
                goOn = false;
            }
            setExtraSessionTarget(nullptr);
        }
    }
    if (goOn && (logs & kHwSessionLog) != 0) {
        hw = makeBuffer(std::max<uint64_t>(threads, 1));
        if (hw == nullptr) {
            result = -1;
            goOn = false;
        } else {
            HwSession session(path, hw.get(), metadata);
            if (!session.postProcessLog()) {
                PW_WARNING("WARNING: ERROR Processing hw sample data failed.\n");
                result = -1;
                goOn = false;
            }
            setHwSessionTarget(nullptr);
        }
    }
    if (goOn && (logs & kOsSessionLog) != 0) {
        osBuffer = makeBuffer(1);
        osRundown = osBuffer != nullptr ? makeBuffer(1) : nullptr;
        if (osRundown == nullptr) {
            result = -1;
            goOn = false;
        } else {
            OsSession session(path, osBuffer.get(), osRundown.get(), static_cast<uint32_t>(threads));
            setOsCollectionRange(system.startTSC, system.stopTSC);
            buildKernelRoutes(metadata);
            if (!processOsSessionLog(session, metadata)) {
                PW_WARNING("WARNING: ERROR Processing OS session data failed.\n");
                result = -1;
                goOn = false;
            }
            setOsSessionTargets(nullptr, nullptr);
        }
    }
    if (goOn && (logs & kSectionsCompanion) != 0) {
        std::string companion;
        sections = std::make_unique<pwr::PVBuffer>();
        pwr::SystemMetadata companionSystem;
        std::vector<pwr::Metadata*> companionRecords;
        PVA2ResultFile reader;
        if (!sectionsCompanionName(path, companion) ||
            reader.readResultFile(companion, recordVersion, companionSystem, companionRecords, *sections) !=
                0) {
            PW_WARNING("WARNING: ERROR Processing the sections file of result %s failed.\n", path.c_str());
            result = -1;
        }
        for (pwr::Metadata* record : companionRecords) {
            delete record;
        }
    }
    const struct {
        pwr::PVBuffer* buffer;
        const char* format;
    } handOver[] = {
        {extra.get(), "INFO: EXTRA SESSION BUFFER size = %lu\n"},
        {hw.get(), "INFO: HW SESSION BUFFER size = %lu\n"},
        {osBuffer.get(), "INFO: OS SESSION BUFFER size = %lu\n"},
        {osRundown.get(), "INFO: OS SESSION RUNDOWN BUFFER size = %lu\n"},
        {sections.get(), "INFO: SECTIONS BUFFER size = %lu\n"},
    };
    for (const auto& item : handOver) {
        if (item.buffer == nullptr) {
            continue;
        }
        item.buffer->reset();
        PW_INFO(item.format, static_cast<unsigned long>(static_cast<uint32_t>(item.buffer->getTotalSize())));
        buffer.takeStores(*item.buffer);
    }
    return result;
}
