// The routing tables of the replay, built from the "ETW" collector metadata of a run, and
// the replay of the OS log with its start values.
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "plugins/core/tracing/event_callbacks.h"
#include "plugins/core/tracing/os_session.h"
#include "runtime/system_info.h"

namespace os = pwr::os;

namespace {

// One event to route, by class and opcode. It holds no ids: buildKernelRoutes attaches those of
// the metadata entry when it walks a list.
struct KernelListEntry {
    os::Guid eventClass;
    uint8_t opcode;
};

// Metric id 1 of a kernel-logger operation: the OS C-state, P-state and activity events.
constexpr KernelListEntry kKernelList1[] = {
    {kPowerEventClass, 57},    {kPowerEventClass, 58},    {kPerfInfoEventClass, 67},
    {kPerfInfoEventClass, 68}, {kPerfInfoEventClass, 69}, {kPerfInfoEventClass, 66},
    {kPerfInfoEventClass, 79}, {kPerfInfoEventClass, 91}, {kPerfInfoEventClass, 81},
    {kThreadEventClass, 36},   {kThreadEventClass, 1},    {kThreadEventClass, 3},
    {kThreadEventClass, 2},    {kProcessEventClass, 1},   {kProcessEventClass, 3},
    {kProcessEventClass, 2},   {kImageEventClass, 10},    {kImageEventClass, 3},
    {kImageEventClass, 2},
};
// Metric id 2: the frequency and idle events.
constexpr KernelListEntry kKernelList2[] = {
    {kPowerEventClass, 51},
    {kPowerEventClass, 57},
    {kPowerEventClass, 58},
};

// The cast keeps the low eight bits, so a text of 258 would give id 2.
uint8_t idOf(const std::string& text) {
    return static_cast<uint8_t>(pwr::stringToNumber<uint32_t>(text, false));
}

// The "ETW" collector metadata of the list, with its ids, name and event ids read.
struct EtwEntry {
    RouteIds ids;
    std::string providerName;
    std::vector<uint32_t> eventIds;
};

// Gives one entry per matching collector record, in list order. A key the record lacks leaves its
// field as constructed. Each ProviderEventID pair appends an event id, while a repeat of another
// key would replace the value read before it.
std::vector<EtwEntry> etwEntries(const std::vector<pwr::Metadata*>& metadata) {
    std::vector<EtwEntry> entries;
    for (const pwr::Metadata* record : metadata) {
        // The cast gives null for metadata of another kind and for a null pointer alike, so both
        // are passed over.
        const auto* collector = dynamic_cast<const pwr::CollectorMetadata*>(record);
        if (collector == nullptr || collector->getName() != "ETW") {
            continue;
        }
        EtwEntry entry;
        for (const auto& [key, value] : collector->getValues()) {
            if (key == "PluginID") {
                entry.ids.pluginId = idOf(value);
            } else if (key == "MetricID") {
                entry.ids.metricId = idOf(value);
            } else if (key == "MsgID") {
                entry.ids.msgId = idOf(value);
            } else if (key == "ProviderName") {
                entry.providerName = value;
            } else if (key == "ProviderEventID") {
                entry.eventIds.push_back(pwr::stringToNumber<uint32_t>(value, false));
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// The table is cleared first, so after the call it holds the routes of this list alone. An entry
// adds one route per event id, all with the same ids, and none when it names no event.
void buildExtraRoutes(const std::vector<pwr::Metadata*>& metadata) {
    clearExtraRoutes();
    for (const EtwEntry& entry : etwEntries(metadata)) {
        const std::wstring wide = pwr::stringToWstring(entry.providerName);
        const std::u16string name(wide.begin(), wide.end());
        os::Guid guid;
        // A provider whose name leads to no GUID loses its routes, but the entries after it are
        // still handled.
        if (!EtwSession::getGuidForProvider(name, guid)) {
            continue;
        }
        for (uint32_t eventId : entry.eventIds) {
            addExtraRoute(guid, eventId, entry.ids);
        }
    }
}

// The metric id picks the fixed list to route, and the entry's own event ids are not used. An id
// other than 1 or 2 adds no route.
void buildKernelRoutes(const std::vector<pwr::Metadata*>& metadata) {
    clearKernelReplayState();
    for (const EtwEntry& entry : etwEntries(metadata)) {
        // A substring is enough, so the provider name may carry more text around the kernel
        // logger's.
        if (entry.providerName.find(kKernelLoggerProviderText) == std::string::npos) {
            continue;
        }
        if (entry.ids.metricId == 1) {
            for (const KernelListEntry& e : kKernelList1) {
                addKernelRoute(e.eventClass, e.opcode, entry.ids);
            }
        } else if (entry.ids.metricId == 2) {
            for (const KernelListEntry& e : kKernelList2) {
                addKernelRoute(e.eventClass, e.opcode, entry.ids);
            }
        }
    }
}

// The start values are taken only after the replay has succeeded; on failure the metadata list is
// left as it was. Each record is allocated here and not freed here, so whoever holds the list has
// to delete it.
bool processOsSessionLog(OsSession& session, std::vector<pwr::Metadata*>& metadata) {
    if (!session.postProcessLog()) {
        return false;
    }
    for (const auto& [ids, values] : threadInitValues()) {
        auto* record = new pwr::MetricMetadata(ids.pluginId, ids.metricId);
        for (const auto& [key, value] : values) {
            record->addValue(key, value);
        }
        metadata.push_back(record);
    }
    return true;
}
