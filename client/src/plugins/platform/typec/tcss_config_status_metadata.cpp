// What the Type-C configuration status learns from the stored metadata (register positions and
// tags, field layouts, value names, command tables), and the decoders of register values.
#include <iomanip>
#include <sstream>

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "framework/set_up_reading.h"
#include "metrics/metric.h"
#include "plugins/platform/typec/tcss_config_status_metric.h"
#include "plugins/platform/typec/tcss_registers.h"
#include "runtime/logging.h"
#include "runtime/table_message.h"
#include "runtime/tokenizer.h"

namespace {

constexpr const char* kLogTag = "tcss-cfg-status";

// The number after a token's fixed prefix ("Group1" gives 1); false when the token is not
// longer than its prefix.
bool numberAfter(const std::string& token, std::size_t prefixLength, uint32_t& number) {
    if (token.size() <= prefixLength) {
        return false;
    }
    number = pwr::stringToNumber<uint32_t>(token.substr(prefixLength));
    return true;
}

// Any nonzero value counts as yes, so a field wider than one bit may be passed as it is.
std::string yesNo(uint32_t value) {
    return value != 0 ? "Yes" : "No";
}

}  // namespace

// Sorts a record by type: metric metadata goes on to processMetricMetadata, message metadata is
// read here, and other types are accepted without effect. Only a null record or a failing metric
// record gives 1.
int TCSSConfigStatusMetric::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        return processMetricMetadata(static_cast<const pwr::MetricMetadata*>(metadata)->getValues());
    }
    if (metadata->getType() != pwr::Metadata::MSG_METADATA) {
        return 0;
    }
    const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
    for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
        if (operation == nullptr) {
            continue;
        }
        const std::string& name = operation->getName();
        const std::string& tag = operation->getOrgMsgTag();
        switch (message->getMsgID()) {
            case 10: {
                // The port number follows the last dash, so a name ending in "-2" files its tag
                // under port 2, whatever dashes come before. A name without a dash is passed over.
                const std::size_t dash = name.rfind('-');
                if (dash != std::string::npos) {
                    m_portTags[pwr::stringToNumber<uint32_t>(name.substr(dash + 1))] = tag;
                }
                break;
            }
            case 5:
                // Registers are numbered in the order they are met, and the counter is a member,
                // so numbering goes on across records. This position is the key by which
                // firmwareInfoText later finds the register's value, so the order of the metadata
                // must match that of the sample. Null operations take no position.
                m_firmwareRegisters[m_firmwarePosition++] = RegisterTag{classifyRegister(name), tag};
                break;
            case 15:
                m_commandRegisters[m_commandPosition++] = RegisterTag{classifyRegister(name), tag};
                break;
            case 6:
                // This register and the one of the next case are filed by kind and not by
                // position, so a later operation replaces the tag.
                m_registerTags[kInterruptB11] = tag;
                break;
            case 7:
                m_registerTags[kIomPmStatus] = tag;
                break;
            default:
                break;
        }
    }
    return 0;
}

// Reads keys whose parts are joined by "_": the second part names the register and the third its
// field, and the register's kind decides which table takes the value. A key of fewer than three
// parts ends the record with 1, while entries stored before it stay. A value that cannot be read
// is only passed over.
int TCSSConfigStatusMetric::processMetricMetadata(const pwr::MetadataValues& values) {
    for (const auto& [key, text] : values) {
        const pwr::Tokenizer tokens(key, "_");
        const std::vector<std::string>& parts = tokens.get_all_tokens();
        if (parts.size() < 3) {
            return 1;
        }
        const std::string& second = parts[1];
        const std::string& fieldText = parts[2];
        const int kind = classifyRegister(second);
        // Each value is a field, code or bit of a 32-bit register, checked as the configuration
        // check took it: one it would refuse decodes nothing.
        uint64_t number = 0;
        if (!pwr::readStoredConstant(key, text, m_storedValueFault) ||
            !pwr::readStoredValue(key, text, pwr::SetUpReading::ofText(text).atMost(UINT32_MAX), number,
                                  m_storedValueFault)) {
            continue;
        }
        const auto value = static_cast<uint32_t>(number);
        // For these two kinds the value is a bit number and the field text the name of what that
        // bit reports; firmwareInfoText and writeFirmwareInfo walk these maps bit by bit.
        if (kind == kIomTypecStatus || kind == kDevEnable) {
            if (keyContains(second, "IP-MAP")) {
                m_nameMaps[kind][value] = fieldText;
            }
            continue;
        }
        // The pad's field names come by the same rule, so that its report carries them.
        if (kind == kInterruptB11 && keyContains(second, "IP-MAP")) {
            m_nameMaps[kind][value] = fieldText;
            continue;
        }
        if (kind == kIomPortStatus) {
            // Only the first dash separates field and rest, so a value name may itself contain
            // dashes.
            const std::size_t dash = fieldText.find('-');
            if (dash == std::string::npos) {
                continue;
            }
            const int field = classifyPortField(fieldText.substr(0, dash));
            const std::string rest = fieldText.substr(dash + 1);
            if (keyContains(rest, "STARTBIT")) {
                m_portFieldLayouts[field]["STARTBIT"] = value;
            } else if (keyContains(rest, "MASK")) {
                m_portFieldLayouts[field]["MASK"] = value;
            } else {
                // What is neither a start bit nor a mask is the name of one field value. The names
                // are appended, so a repeated one is kept twice.
                m_portValueNames[field].emplace_back(rest, value);
            }
            continue;
        }
        // Both command registers use the same "<field>-<rest>" form, but a malformed entry here
        // ends the whole record, whereas a missing dash only skips the entry.
        if (kind == kPchReqFifoLastEntry || kind == kIomFwCurrentTask) {
            const std::size_t dash = fieldText.find('-');
            if (dash == std::string::npos) {
                continue;
            }
            if (addCommandEntry(kind, fieldText.substr(0, dash), fieldText.substr(dash + 1), value) != 0) {
                return 1;
            }
            continue;
        }
        const int field = classifyFirmwareField(fieldText);
        // Index 0 holds the start bit and index 1 the mask, which is the order firmwareField reads
        // them in. The search covers the whole key and not just its field part.
        if (keyContains(key, "STARTBIT")) {
            m_fieldLayouts[kind][field][0] = value;
        } else if (keyContains(key, "MASK")) {
            m_fieldLayouts[kind][field][1] = value;
        }
        // Tested in addition to the layout above and not instead of it, so one entry can feed both
        // tables.
        if (kind == kIomPmStatus && keyContains(second, "TCx-STATE-MAP")) {
            m_nameMaps[kIomPmStatus][value] = fieldText;
        }
    }
    return 0;
}

// Files one entry of the command tables, a tree of groups, their opcodes, and below an opcode its
// parameters and mode types, the latter with their data names. Parents have to be defined before
// their children: a child whose parent is unknown is dropped and still gives 0. Only an entry with
// too few tokens, or with a token too short to hold a number, gives 1.
int TCSSConfigStatusMetric::addCommandEntry(int kind, const std::string& name, const std::string& rest,
                                            uint32_t value) {
    const int field = classifyCommandField(name);
    // Layout entries are taken out first, because their field names may also contain "Group",
    // "Opcode" and the other words tested below.
    if (keyContains(rest, "METADATA")) {
        if (keyContains(rest, "STARTBIT")) {
            m_commandFieldLayouts[kind][field]["STARTBIT"] = value;
        } else if (keyContains(rest, "MASK")) {
            m_commandFieldLayouts[kind][field]["MASK"] = value;
        }
        return 0;
    }
    if (keyContains(name, "Group")) {
        // A group number given again replaces the group along with the opcodes already filed under
        // it.
        auto group = std::make_unique<CommandGroup>();
        group->name = rest;
        m_commandGroups[value] = std::move(group);
        return 0;
    }
    const pwr::Tokenizer tokenizer(rest, ":");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    // The tokens name, from the last defined level down, mode type, opcode and group.
    const auto findOpcode = [this, &tokens](std::size_t opcodeToken, std::size_t groupToken,
                                            CommandOpcode*& opcode) {
        uint32_t opcodeNumber = 0;
        uint32_t groupNumber = 0;
        // The prefixes are skipped by length, 6 for "Opcode" and 5 for "Group". False means a
        // token without a number; a well-formed token that names nothing known gives true with a
        // null opcode, so callers must test both.
        if (!numberAfter(tokens[opcodeToken], 6, opcodeNumber) || !numberAfter(tokens[groupToken], 5, groupNumber)) {
            return false;
        }
        opcode = nullptr;
        const auto group = m_commandGroups.find(groupNumber);
        if (group != m_commandGroups.end()) {
            const auto found = group->second->opcodes.find(opcodeNumber);
            if (found != group->second->opcodes.end()) {
                opcode = found->second.get();
            }
        }
        return true;
    };
    if (keyContains(name, "Opcode")) {
        uint32_t groupNumber = 0;
        // "Group1:Name" files the opcode numbered by the value under group 1.
        if (tokens.size() < 2 || !numberAfter(tokens[0], 5, groupNumber)) {
            return 1;
        }
        const auto group = m_commandGroups.find(groupNumber);
        if (group != m_commandGroups.end()) {
            auto opcode = std::make_unique<CommandOpcode>();
            opcode->name = tokens[1];
            group->second->opcodes[value] = std::move(opcode);
        }
        return 0;
    }
    if (keyContains(name, "Params") || keyContains(name, "ModeType")) {
        CommandOpcode* opcode = nullptr;
        // "Opcode3:Group1:Name" goes to opcode 3 of group 1, as a parameter or a mode type
        // depending on the field name.
        if (tokens.size() < 3 || !findOpcode(0, 1, opcode)) {
            return 1;
        }
        if (opcode != nullptr) {
            if (keyContains(name, "Params")) {
                opcode->params[value] = tokens[2];
            } else {
                auto modeType = std::make_unique<CommandModeType>();
                modeType->name = tokens[2];
                opcode->modeTypes[value] = std::move(modeType);
            }
        }
        return 0;
    }
    if (keyContains(name, "Data")) {
        CommandOpcode* opcode = nullptr;
        uint32_t modeNumber = 0;
        // "ModeType2:Opcode3:Group1:Name" names a data value of mode type 2. The size is tested
        // first because the calls after it index tokens 0 to 2 and the name is token 3.
        if (tokens.size() < 4 || !numberAfter(tokens[0], 8, modeNumber) || !findOpcode(1, 2, opcode)) {
            return 1;
        }
        if (opcode != nullptr) {
            const auto modeType = opcode->modeTypes.find(modeNumber);
            if (modeType != opcode->modeTypes.end()) {
                modeType->second->data[value] = tokens[3];
            }
        }
        return 0;
    }
    // Any other field has plain value names, kept per register kind and field; decodeCommandValue
    // looks them up from field 5 on.
    m_commandValueNames[kind][field][value] = rest;
    return 0;
}

// The lookups create what is missing, so a field without metadata is extracted with start bit 0
// and mask 0. This is also why the method cannot be const.
uint32_t TCSSConfigStatusMetric::firmwareField(int kind, int field, uint32_t raw) {
    std::map<int, uint32_t>& layout = m_fieldLayouts[kind][field];
    return extractField(raw, layout[0], layout[1]);
}

uint32_t TCSSConfigStatusMetric::commandField(int kind, int field, uint32_t raw) {
    std::map<std::string, uint32_t>& layout = m_commandFieldLayouts[kind][field];
    return extractField(raw, layout["STARTBIT"], layout["MASK"]);
}

// Works in two passes: each field with a layout first gets its number as text, then names replace
// the numbers where the tables know them. Fields 0 to 4 are group, opcode, parameter, mode type
// and data, and are resolved down the tree; those from 5 on are looked up one by one.
void TCSSConfigStatusMetric::decodeCommandValue(int kind, uint32_t raw, CommandFields& fields) {
    uint32_t remembered[kCommandFieldCount] = {};
    for (const auto& [field, layout] : m_commandFieldLayouts[kind]) {
        // The number indexes two fixed arrays, so one out of range ends the decoding; fields
        // already visited keep their numbers.
        if (field < 0 || field >= kCommandFieldCount) {
            return;
        }
        // commandField looks up with operator[], but this kind and field exist already, so nothing
        // is inserted into the map being walked.
        const uint32_t value = commandField(kind, field, raw);
        fields.texts[field] = std::to_string(value);
        remembered[field] = value;
    }
    // A register of 0 keeps its plain numbers, even if the tables have names for 0.
    if (raw == 0) {
        return;
    }
    // Each level is looked up only inside the one found above it, since opcode numbers count per
    // group and data numbers per mode type. With an unknown group, opcode or mode type, the texts
    // from that level down stay numbers; an unknown parameter or data value under a known parent
    // becomes "N/A".
    const auto group = m_commandGroups.find(remembered[0]);
    if (group != m_commandGroups.end()) {
        fields.texts[0] = group->second->name;
        const auto opcode = group->second->opcodes.find(remembered[1]);
        if (opcode != group->second->opcodes.end()) {
            const CommandOpcode& op = *opcode->second;
            fields.texts[1] = op.name;
            const auto param = op.params.find(remembered[2]);
            fields.texts[2] = param != op.params.end() ? param->second : "N/A";
            const auto modeType = op.modeTypes.find(remembered[3]);
            if (modeType != op.modeTypes.end()) {
                fields.texts[3] = modeType->second->name;
                const auto data = modeType->second->data.find(remembered[4]);
                fields.texts[4] = data != modeType->second->data.end() ? data->second : "N/A";
            }
        }
    }
    const auto names = m_commandValueNames.find(kind);
    if (names == m_commandValueNames.end()) {
        return;
    }
    for (int field = 5; field < kCommandFieldCount; ++field) {
        const auto fieldNames = names->second.find(field);
        if (fieldNames == names->second.end()) {
            continue;
        }
        const auto name = fieldNames->second.find(remembered[field]);
        if (name != fieldNames->second.end()) {
            fields.texts[field] = name->second;
        }
    }
}

// The test is on the whole register and not on the field: a field value of 0 in a nonzero register
// is still decoded. Fields other than these three give an empty text.
std::string TCSSConfigStatusMetric::padFieldText(int field, uint32_t raw, uint32_t value) const {
    switch (field) {
        case kPadMode:
            return raw == 0 ? "N/A" : padModeName(value);
        case kPadResetConfig:
            return raw == 0 ? "N/A" : padResetName(value);
        case kGpioRxState:
            return raw == 0 ? "N/A" : std::to_string(value);
        default:
            return "";
    }
}

// Builds the text for the register at a position, choosing the wording by its kind. An empty
// result means there is nothing to print, because the position or kind is unknown or because the
// text was put aside for a later register.
std::string TCSSConfigStatusMetric::firmwareInfoText(uint32_t position) {
    const auto found = m_firmwareRegisters.find(position);
    if (found == m_firmwareRegisters.end()) {
        return "";
    }
    const int kind = found->second.kind;
    // The register's own value: the value at its position in the sample.
    const uint32_t c = m_firmwareValues[position];
    const std::string location = "(offset " + found->second.tag + ")";
    const auto F = [this, kind, c](int field) { return firmwareField(kind, field, c); };
    std::ostringstream text;
    switch (kind) {
        case kIomFwInfo: {
            std::ostringstream version;
            version << location << ": " << std::hex << std::setfill('0') << std::setw(2) << F(kMajorVersion) << "."
                    << std::setw(3) << F(kMinorVersion) << "." << F(kPltVersion) << "." << std::setw(2)
                    << F(kEnggVersion);
            m_versionBuffer += version.str();
            return "";
        }
        case kImrIomStatus:
            // Uses whatever versions have been collected so far; the buffer is not emptied here.
            text << "CSME Load/Authentication of FW:\n  IOM FW Version " << m_versionBuffer
                 << "\n  IOM FW Error Code : " << F(kErrorCode) << "\n  IOM FW Valid : " << yesNo(F(kValid))
                 << "\n  IOM FW Download to IMR Done : " << yesNo(F(kDone));
            break;
        case kImrFlkStatus:
            // Only the version is in hex; the stream is set back to decimal so that the error code
            // is not.
            text << "  FLK FW Version " << location << ": 0x" << std::hex << F(kFwVersion) << std::dec
                 << "\n  FLK Error Code : " << F(kErrorCode) << "\n  FLK FW Valid : " << yesNo(F(kValid))
                 << "\n  FLK FW Download to IMR Done : " << yesNo(F(kDone));
            break;
        case kImrMgStatus:
            text << "  MG FW Version " << location << ": 0x" << std::hex << F(kFwVersion) << std::dec
                 << "\n  MG Error Code : " << F(kErrorCode) << "\n  MG FW Valid : " << yesNo(F(kValid))
                 << "\n  MG FW Download Done : " << yesNo(F(kDone));
            break;
        case kIomTypecStatus:
            text << "IP Status " << location << ":\n";
            for (const auto& [bit, name] : m_nameMaps[kIomTypecStatus]) {
                // The remainder keeps the shift below 32, as shifting a 32-bit value further is
                // undefined; a mapped bit of 35 reads bit 3.
                text << "  " << name << " IP Status Ready : " << yesNo((c >> (bit % 32)) & 1u) << "\n";
            }
            break;
        default:
            break;
    }
    return text.str();
}

// Hands one register's result to the first metric: a table for kDevEnable, text for the other
// kinds. Without that metric, or for an unknown position, nothing is done, and the version is not
// collected either.
void TCSSConfigStatusMetric::writeFirmwareInfo(uint32_t position) {
    const auto found = m_firmwareRegisters.find(position);
    if (found == m_firmwareRegisters.end() || m_metrics[0] == nullptr) {
        return;
    }
    // A register reading all ones was not read: nothing is decoded from it.
    const auto value = m_firmwareValues.find(position);
    // This has to come before decoding, or all ones would show up as ready and enabled devices.
    if (value != m_firmwareValues.end() && value->second == 0xFFFFFFFFu) {
        sayUnread(5, position);
        return;
    }
    if (found->second.kind != kDevEnable) {
        const std::string text = firmwareInfoText(position);
        // Empty text is held back, as happens for the version register, whose text appears with a
        // later one.
        if (!text.empty()) {
            m_metrics[0]->setPreMetricTextInfo(text);
        }
        return;
    }
    const uint32_t c = m_firmwareValues[position];
    // The table is kept in a member because the metric is given a bare pointer to it, which must
    // not end with this call. Another call for such a register destroys the previous table.
    m_deviceEnableTable = std::make_unique<pwr::TableMessage>("TypeC Subsystem Device Enable : Status", nullptr);
    m_deviceEnableTable->addField("TCSS Device", pwr::DataType::STRING, false);
    m_deviceEnableTable->addField("Enabled (Y/N)", pwr::DataType::STRING, false);
    m_deviceEnableTable->createTable();
    m_metrics[0]->addStaticTableRowInfo(m_deviceEnableTable.get());
    // One table object serves for all devices in turn, so both fields must be set before it is
    // passed on. The rows follow the map of bit numbers, and the bit is taken as in the IP status
    // text.
    for (const auto& [bit, name] : m_nameMaps[kDevEnable]) {
        m_deviceEnableTable->setFieldValue(0, name);
        m_deviceEnableTable->setFieldValue(1, yesNo((c >> (bit % 32)) & 1u));
        m_metrics[0]->addStaticTableRowInfo(m_deviceEnableTable.get());
    }
}
