// PCHActiveInstance's reports: which tables exist, their titles, tags and notes, and the
// streams that feed them.
#include "framework/system_metadata.h"
#include "plugins/core/platform_controller/pch_active_instance.h"
#include "plugins/core/platform_controller/pch_out_streams.h"
#include "runtime/data_handle.h"
#include "runtime/logging.h"

namespace {

// One of the names used as a key in m_denominatorTables; makeResidencyTable picks the title,
// timeline type and note by comparing with it.
const char* const kPmcTable = "PMC+SLP-S0";
// addStreams walks the messages in this order, so it also sets the order in which streams are
// made. A component whose message is not listed gets no stream there.
const char* const kMessageOrder[] = {"PCH-SLPS0", "PCH-ACTIVE", "PCH-MODPHY"};

bool isNone(const std::string& name) {
    if (name.size() != 4) {
        return false;
    }
    std::string lower;
    for (char c : name) {
        // std::tolower is undefined for negative values other than EOF, so a plain char goes
        // through unsigned char first.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower == "none";
}

bool hasMethod(const Unit& unit, int method) {
    return unit.matchesProperty(makePropertyPair(METHOD, std::to_string(method)));
}

}  // namespace

// Builds the residency table for one denominator name and returns a raw pointer that
// createOutTables puts into m_tableStore. addStreams later finds the denominator list again by the
// table's NAME, so that has to stay equal to the key in m_denominatorTables.
DiffOutTable* PCHActiveInstance::makeResidencyTable(const std::string& name) {
    auto* table = new DiffOutTable(name, new UnitProperty());
    const bool pmc = name == kPmcTable;
    table->setName(pmc ? m_title + " (as percentage of PMC Active plus SLP_S0 Time)" : m_title);
    table->m_containerTag = "ACTIVE-" + name;
    table->m_featureTag = m_tag;
    table->m_describeEntities = true;
    table->m_entityColumnTitle = "PCH IP Blocks";
    table->m_stateColumnTitle = "IP Blocks State";
    table->m_timelineTableType = pmc ? 1 : name == "TSC" ? 2 : 0;
    std::string note =
        "Activity counters that aggregate devices may show a value greater than 100%.\n"
        "In this case counter names are prefixed by the number of devices.\n"
        "For example: 8:USB2-AFE aggregates 8 devices and may show up to 800% activity.\n\n";
    // The note has to name the denominator in use: collection time for every table but PMC+SLP-S0,
    // and for that one either the sum of both counters or the time in PC10. Having no counting
    // policy gives the same text as counting in all states.
    if (!pmc) {
        note += "NOTE: This reports Residency (Percentage) using collection time (delta of first and last sample "
                "timestamps) as the denominator.\n";
    } else if (m_countAlways || !m_hasCountingPolicy) {
        note += "NOTE: This reports Residency (Percentage) using a more precise measure of active time (i.e. counters "
                "SLP_S0 NOT + SLP_S0) as the denominator.\n";
    } else {
        note += "NOTE: This reports Residency (Percentage) as a percentage of time in PC10.  The PMC Active counter "
                "incremented while in PC10 but not in SLP_S0.\n";
    }
    if (m_hasCountingPolicy) {
        if (m_countAlways) {
            note += "NOTE: The PCH Activity counters have been configured to increment if the IP is active "
                    "regardless of PCx state.";
        } else {
            note += "NOTE: The PCH Activity counters have been configured to increment only if the IP is active "
                    "while the package is in PC10 (the default counting policy).\n"
                    "NOTE: Not Active does not imply Idle when configured to increment only in PC10.\n";
        }
    }
    table->m_note = note;
    return table;
}

// Makes a kind of table when m_componentStore holds a component of its method: 0 residency, 1
// instance, 2 ModPhy, 3 SLP-S0. Method 0 can yield several tables, one per usable denominator
// list. initReport adds the streams afterwards.
void PCHActiveInstance::createOutTables(WriterStream*) {
    const char* tag = m_name.c_str();
    if (m_componentStore.countUnits(makePropertyPair(METHOD, "0")) != 0) {
        for (const auto& [name, references] : m_denominatorTables) {
            // A list with a missing component is skipped, since its reference sum would be too
            // small and the percentages too high. "PMC" gets no table even when complete.
            if (name == "PMC" || !hasAllComponents(m_componentStore, references)) {
                continue;
            }
            m_tableStore.insert(makeResidencyTable(name));
        }
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: inside %s, found NO counters for DIFF tables.\n",
                   "PCHActiveInstance::createOutTables");
    }
    if (m_componentStore.countUnits(makePropertyPair(METHOD, "1")) != 0) {
        auto* table = new InstOutTable();
        table->setName(m_title + " Not Power Gated Counts");
        table->m_containerTag = "NOT-POWER-GATED";
        table->m_featureTag = m_tag;
        table->setPropertyValue(NAME, "INSTANCE");
        table->setPropertyValue(METHOD, "1");
        m_tableStore.insert(table);
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: PCHActive->initReport(): found NO counters for INSTANCE tables. \n");
    }
    if (m_componentStore.countUnits(makePropertyPair(METHOD, "2")) != 0) {
        m_tableStore.insert(new ModphyOutTable("ModPhy", m_laneFunctionNames, m_laneRateNames, new UnitProperty()));
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: initReport(): found NO counters for ModPhy tables. \n");
    }
    if (m_componentStore.countUnits(makePropertyPair(METHOD, "3")) != 0) {
        auto* table = new DiffOutTable("SLP-S0", new UnitProperty());
        // Residency tables are of the same class, so the explicit 3 is what pairs this table with
        // the SLP-S0 components in initReport.
        table->setPropertyValue(METHOD, "3");
        table->setName(m_title);
        table->m_containerTag = "SLP-S0";
        table->m_featureTag = m_tag;
        table->m_entityColumnTitle = "PCH SLP-S0";
        table->m_stateColumnTitle = m_title + "s";
        table->m_note =
            "The residency reported below could under-report the actual SLP-S0 time when PMC clock throttling "
            "occurs.";
        m_tableStore.insert(table);
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, tag, "DEBUG: initReport(): found NO counters for SLP-S0 table. \n");
    }
}

// Makes one stream per component of the given method and ties it to the table. It runs once per
// table, so with a TSC and a PMC+SLP-S0 table each method 0 component gets two streams. The table
// has to be of the class that fits the method, because the casts below are unchecked.
void PCHActiveInstance::addStreams(int method, OutTable* table, const pwr::SystemMetadata& system) {
    const std::string methodText = std::to_string(method);
    const pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    for (const char* messageName : kMessageOrder) {
        auto* message = static_cast<PCHMessage*>(m_messageStore.findUnit(makePropertyPair(NAME, messageName)));
        if (message == nullptr) {
            continue;
        }
        for (PCHComponent* component : message->findComponents(makePropertyPair(METHOD, methodText))) {
            HWMetaInfo& meta = component->meta();
            if (method == METHOD_DIFF || method == METHOD_SLP_S0) {
                auto* diffTable = static_cast<DiffOutTable*>(table);
                const bool diff = method == METHOD_DIFF;
                // The first state takes the first part of computeResidency's pair, so this order
                // depends on the behaviour set below. SLP-S0 uses the complement, which puts the
                // counted share under the second state.
                const std::vector<std::string> states =
                    diff ? std::vector<std::string>{"Active", "Not Active"}
                         : std::vector<std::string>{"Not in SLP-S0", "SLP-S0"};
                auto* stream = new DiffOutStream(
                    diffTable, systemEntity, diff ? component->name() : std::string(),
                    diff ? component->getPropertyValue(DESCRIPTION) : std::string(), states, meta.aggregatedLanes(),
                    meta.mask(), meta.scale(), system.pvaClockFreqMHz);
                stream->setFeature(m_name);
                // The address of the component's name is the key, which gives its streams in
                // different tables one key for the same reset. It therefore has to stay the same
                // string object.
                stream->shareResets(&m_resets, reinterpret_cast<uintptr_t>(&component->name()));
                if (diff) {
                    stream->setResidencyBehavior(new ResidencyUseRefAsDivisor());
                } else {
                    stream->setResidencyBehavior(new ResidencyUseRefAsComplement());
                }
                component->addOutStream(stream);
                if (!diff) {
                    continue;
                }
                const auto references = m_denominatorTables.find(diffTable->getPropertyValue(NAME));
                if (references == m_denominatorTables.end()) {
                    continue;
                }
                for (const std::string& name : references->second) {
                    // NONE stands for no component. A list holding nothing else leaves the stream
                    // without references, and it then measures against elapsed time.
                    if (isNone(name)) {
                        continue;
                    }
                    Unit* reference = m_componentStore.findUnit(makePropertyPair(NAME, name));
                    if (reference != nullptr) {
                        auto* observed = static_cast<PCHComponent*>(reference);
                        // The range goes in before any update, because the stream copies it when
                        // it first meets the component. Names in one list have to differ: a second
                        // attach means a second update per sample, which would turn the
                        // reference's increase into zero.
                        stream->addReference(observed->name(), observed->meta().mask(),
                                             observed->meta().scale());
                        observed->attach(stream);
                    }
                }
            } else if (method == METHOD_INSTANCE) {
                component->addOutStream(new InstOutStream(table, systemEntity, component->name()));
            } else if (method == METHOD_STATIC) {
                component->addOutStream(new ModPhyOutStream(static_cast<ModphyOutTable*>(table), component->name()));
            }
        }
    }
}

// Creates the tables, adds the streams, initializes the tables and then links ModPhy to the TSC
// table, in that order. Returns 1 when there is a ModPhy table but no TSC table, otherwise 0.
int PCHActiveInstance::initReport(WriterStream* stream, const pwr::SystemMetadata& system) {
    if (m_denominatorTables.empty()) {
        m_denominatorTables["TSC"] = {"NONE"};
    }
    createOutTables(stream);
    const std::vector<Unit*> tables = m_tableStore.units();
    for (int method = METHOD_DIFF; method <= METHOD_WALLTIME_SLP_S0; ++method) {
        for (Unit* unit : tables) {
            if (hasMethod(*unit, method)) {
                addStreams(method, dynamic_cast<OutTable*>(unit), system);
            }
        }
    }
    // The DiffOutStream constructor adds entities and states to its table's lists, so
    // initialization waits until all streams exist.
    for (Unit* unit : tables) {
        dynamic_cast<OutTable*>(unit)->initialize(system);
    }
    auto* modphy = dynamic_cast<ModphyOutTable*>(m_tableStore.findUnit(makePropertyPair(NAME, "ModPhy")));
    if (modphy == nullptr) {
        return 0;
    }
    auto* tsc = dynamic_cast<OutTable*>(m_tableStore.findUnit(makePropertyPair(NAME, "TSC")));
    // Happens when there are no method 0 components or no usable TSC list, so ModPhy components
    // alone end here, with their table and streams already made.
    if (tsc == nullptr) {
        PW_LOG_TAG(PW_LOG_LEVEL_WARNING, m_name.c_str(), "WARNING: NULL TSC table!\n");
        return 1;
    }
    modphy->borrowMetric(tsc->metric());
    return 0;
}
