// Descriptors of the telemetry operations: aggregated (PMT) telemetry, telemetry items and
// counter-library operations.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "config/xml_parser.h"
#include "framework/plugin_environment.h"
#include "hw_operations/telemetry_operations.h"
#include "plugins/core/collection/descriptor_builders.h"
#include "plugins/core/collection/driver_connection.h"
#include "runtime/writer_message.h"

namespace {

// The largest value that fits the 16-bit descriptor fields these numbers are stored in.
constexpr uint32_t kTelemValueLimit = 65535;
// What getSampleId answers for an unknown counter. It has to be compared at full width: cut to 16
// bits it would be 0xBEEF and pass for an ordinary sample ID.
constexpr uint64_t kSampleNotFound = 0xDEADBEEF;

// Once per configuration: the missing-description message was logged and handed to the
// writers.
bool g_missingXmlReported = false;

constexpr const char* kPmtDisabledFormat =
    "WARNING: Metrics relying on the Platform Monitoring Technology driver are disabled for PMT: 0x%x. The "
    "required XML configuration file is invalid, missing or the platform is not supported. Please see the "
    "Pavrit "
    "User Guide and Release Notes for supported PMT platforms.\n";

// Builds the message in one place for the ERROR line and the debug log. snprintf cuts it to the
// buffer, so the text is terminated at any length.
std::string pmtDisabledText(uint32_t guid) {
    char text[512];
    std::snprintf(text, sizeof(text), kPmtDisabledFormat, guid);
    return text;
}

// The flag is shared by all GUIDs: only the first one without a description is named, and
// operations on later ones fail without this message.
void reportMissingDescription(uint32_t guid) {
    if (g_missingXmlReported) {
        return;
    }
    g_missingXmlReported = true;
    const std::string text = pmtDisabledText(guid);
    PW_ERROR("%s", text.c_str());
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->getWriterStream() != nullptr) {
        pwr::HeaderTextMessage message;
        message.setMessage(text);
    }
}

}  // namespace

// Call this when a new configuration starts, so that its first missing description is reported
// again.
void resetMissingDescriptionNotice() {
    g_missingXmlReported = false;
}

// Fills in a read of one PMT sample. The sample is given directly by "SAMPLE-ID" or found through
// "COUNTER-NAME" in the XML description of the GUID. "SAMPLE-ID" wins when both are present, and
// then no description is needed.
int buildAggrTelemDescriptor(PVKernelCollector*, const AggrTelemOperation& operation,
                             IODescriptor& descriptor) {
    uint32_t sampleId = 0;
    std::string sampleText;
    const bool hasSampleId = operation.getValue("SAMPLE-ID", sampleText);
    if (hasSampleId) {
        sampleId = pwr::stringToNumber<uint16_t>(sampleText);
    }
    uint32_t guid = 0;
    std::string endpointText;
    std::string counter;
    const bool hasCounter = operation.getValue("COUNTER-NAME", counter);
    // GUID and endpoint are required in either case; the sample ID and the counter name can stand
    // in for each other.
    if (!operation.getValue("GUID", guid) || !operation.getValue("ENDPOINT-ID", endpointText) ||
        (!hasSampleId && !hasCounter)) {
        KC_LOG(PW_LOG_LEVEL_WARNING,
               "WARNING: Neither \"COUNTER-NAME\" nor \"SAMPLE-ID\" specified in AggrTelem operation\n");
        return -1;
    }
    descriptor.put32(18, guid);
    descriptor.put16(22, pwr::stringToNumber<uint16_t>(endpointText));
    if (!hasSampleId) {
        if (counter.empty()) {
            PW_ERROR(
                "ERROR: Either counter name or sample id are required to collect Platform Monitoring "
                "Technology "
                "metrics.\n");
            return -1;
        }
        XMLParser* parser = g_pluginEnvironment->getPMTXMLParser(guid);
        // Discovery can register an aggregator whose XML file did not load, so a missing parser is
        // an expected case here.
        if (parser == nullptr || !parser->isLoaded()) {
            reportMissingDescription(guid);
            return -1;
        }
        const uint64_t found = parser->getSampleId(counter);
        if (found == kSampleNotFound) {
            KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: Couldn't locate PMT counter %s in %s\n", counter.c_str(),
                   parser->getPath().c_str());
            writeToDebugLogger("%s", pmtDisabledText(guid).c_str());
            return -1;
        }
        // Narrowed to 16 bits like a sample ID given as text, so both routes deliver the same
        // range.
        sampleId = static_cast<uint16_t>(found);
    }
    KC_LOG(PW_LOG_LEVEL_INFO, "INFO: AggrTelem op has sampleID = %u.\n", sampleId);
    descriptor.setSize(operation.getSize());
    // The collector ID is not looked up by name as in the other builders but follows from the
    // GUID's loaded aggregator. Only 14 and 15 are accepted; with anything else the build fails.
    const uint16_t collectionType = g_pluginEnvironment->getLoadedPMTCollectionType(guid);
    descriptor.setCollectorId(collectionType);
    if (collectionType != 14 && collectionType != 15) {
        PW_ERROR("ERROR: Neither the TA nor the PMT drivers are present on the system\n");
        return -1;
    }
    descriptor.put32(14, sampleId);
    KC_LOG(PW_LOG_LEVEL_INFO, "INFO: PMT sample_id %d\n", static_cast<int>(sampleId));
    descriptor.setAccess(0);
    return 0;
}

// Reads one number of 0 to 65535 and moves *end past it and the white space behind it, so the
// caller finds the next significant character there. Base 0 lets the prefix choose the notation:
// "16", "0x10" and "020" all give 16. On failure neither output is changed.
int parseTelemValue(const char* text, const char** end, uint32_t& value) {
    errno = 0;
    char* stop = nullptr;
    const unsigned long parsed = std::strtoul(text, &stop, 0);
    // A result of 0 is ambiguous: for "0" the stop pointer has moved, while for "abc" it still
    // equals the start and the text is refused. errno catches numbers too large for unsigned long.
    if (errno != 0 || (parsed == 0 && stop == text)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "ERROR: could not parse value '" << text << "' (expected an integer)" << std::endl;
        return -1;
    }
    if (parsed > kTelemValueLimit) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "Telem value error: value " << parsed << " is not between 0 and "
                                          << kTelemValueLimit << std::endl;
        return -1;
    }
    while (std::isspace(static_cast<unsigned char>(*stop))) {
        ++stop;
    }
    *end = stop;
    value = static_cast<uint32_t>(parsed);
    return 0;
}

// Splits an ID of the form "12 * 4" into the descriptor: 12 at offset 6, '*' at 9 and 4 at 10.
// Offset 8 is left for the unit, which buildTelemDescriptor stores afterwards.
int parseTelemId(const std::string& text, IODescriptor& descriptor) {
    const char* at = text.c_str();
    uint32_t id = 0;
    // The start is passed by value, so the same variable can receive the end position.
    if (parseTelemValue(at, &at, id) != 0) {
        return -1;
    }
    descriptor.put16(6, static_cast<uint16_t>(id));
    if (*at == '\0') {
        // An ID without scaling gets 'X' in place of an operator and a scaling value of 0.
        descriptor.put8(9, 'X');
        descriptor.put16(10, 0);
        return 0;
    }
    const char op = *at;
    if (op != '%' && op != '*' && op != '+' && op != '/') {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "ERROR: found invalid scaling operator '" << op << "'"
                                          << "in ID: " << id << std::endl;
        return -1;
    }
    descriptor.put8(9, static_cast<uint8_t>(op));
    ++at;
    while (std::isspace(static_cast<unsigned char>(*at))) {
        ++at;
    }
    uint32_t scaling = 0;
    if (parseTelemValue(at, &at, scaling) != 0) {
        return -1;
    }
    if (scaling == 0) {
        PW_LOG_STREAM(PW_LOG_LEVEL_WARNING)
            << "Telem ID scaling value warning: Ignoring scaling value of 0 for ID: " << id << std::endl;
    }
    descriptor.put16(10, static_cast<uint16_t>(scaling));
    return 0;
}

// Fills in a read of one telemetry item. The ID is parsed before the unit is checked, because the
// message about a bad unit reads the ID back from the descriptor.
int buildTelemDescriptor(PVKernelCollector*, const TelemOperation& operation, IODescriptor& descriptor) {
    descriptor.setSize(operation.getSize());
    const uint16_t id = DriverConnection::instance().getIdForName("TELEM", Collector);
    descriptor.setCollectorId(id);
    descriptor.setAccess(0);
    PW_LOG_STREAM(PW_LOG_LEVEL_INFO) << "Creating telem descriptor: name=" << operation.getName()
                                     << " coll_type=" << id << std::endl;
    std::string idText;
    if (!operation.getValue("ID", idText)) {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR) << "       ID fetch ERROR" << std::endl;
        return -1;
    }
    if (parseTelemId(idText, descriptor) != 0) {
        return -1;
    }
    const std::string unit = operation.getValue("UNIT");
    if (unit != "PUNIT" && unit != "PMC") {
        PW_LOG_STREAM(PW_LOG_LEVEL_ERROR)
            << "UNIT not set/invalid for telemetry metric; ID = " << descriptor.get16(6) << std::endl;
        return -1;
    }
    // "PUNIT" is stored as 0 and "PMC" as 1; other texts, including an empty one, were refused
    // above.
    descriptor.put8(8, unit == "PMC" ? 1 : 0);
    return 0;
}

// A config file name is required, but it is only checked and logged here; the descriptor receives
// the size, the collector ID and the read access, not the name.
int buildNivmorDescriptor(PVKernelCollector*, const NIVMOROperation& operation, IODescriptor& descriptor) {
    std::string fileName;
    if (!operation.getConfigFileName(fileName)) {
        return -1;
    }
    KC_LOG(PW_LOG_LEVEL_INFO, "INFO: OK: NIVMOR has a config file name of %s\n", fileName.c_str());
    descriptor.setSize(operation.getSize());
    const uint16_t id = DriverConnection::instance().getIdForName("NIVMOR", Collector);
    if (id == kInvalidNameId) {
        KC_LOG(PW_LOG_LEVEL_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IODescriptor!\n", id);
        return -1;
    }
    descriptor.setCollectorId(id);
    descriptor.setAccess(0);
    return 0;
}
