#include "plugins/platform/typec/tcss_ip_pm_status_metric.h"

#include <algorithm>
#include <cstring>

#include "framework/metadata.h"
#include "framework/pmt_helpers.h"
#include "runtime/data_handle.h"
#include "runtime/descriptions.h"
#include "runtime/logging.h"
#include "runtime/pw_utils.h"
#include "runtime/quantity.h"

namespace {

constexpr const char* kTcssIpPmStatusMetricLogTag = "tcss-pm-dbg";

struct FieldKindRow {
    const char* marker;
    const char* title;
    const char* tag;
    const char* quantityName;
    const char* units;
};

// Kinds 0 to 3; kind 3 (demotion causes) is recognised but has no report.
constexpr FieldKindRow kFieldKinds[TCSSIPPMStatusMetric::kKindCount] = {
    {"NUM-PMREQ", "TypeC Subsystem Power Management Requests", "NUM-PM-REQ", "", "Count"},
    {"ACC-LTR", "TypeC Subsystem Average LTR", "TCSS-ACC-LTR", "Time", "ns"},
    {"LTR-LIMIT", "TypeC Subsystem LTR Limit", "TCSS-LTR-LIMIT", "Time", "ns"},
    {"DEMOTION-CAUSES", "TypeC Subsystem Demotion Causes", "DEMOTION-CAUSES", "", ""},
};

const std::vector<std::string> kDefaultIps = {"PCIE0", "PCIE1", "FLK0"};

}  // namespace

int TCSSIPPMStatusMetric::fieldKind(const std::string& name) {
    for (int kind = 0; kind < kKindCount; ++kind) {
        if (name.find(kFieldKinds[kind].marker) != std::string::npos) {
            return kind;
        }
    }
    return kKindCount;
}

bool selectTcssIps(const std::vector<std::string>& requested, const std::map<std::string, uint32_t>& known,
                   std::vector<std::string>& selected) {
    if (requested.empty()) {
        selected = kDefaultIps;
        return true;
    }
    if (requested.size() > 3) {
        PW_ERROR("ERROR: Only three IP values are allowed for --option tcss-ip.\n");
        return false;
    }
    for (const std::string& name : requested) {
        if (known.count(name) == 0) {
            PW_ERROR("ERROR: %s is not an IP value that --option tcss-ip accepts.\n", name.c_str());
            return false;
        }
        if (std::count(requested.begin(), requested.end(), name) > 1) {
            PW_ERROR("ERROR: %s is a duplicate IP value for --option tcss-ip.\n", name.c_str());
            return false;
        }
    }
    std::vector<std::string> list = requested;
    for (const std::string& name : kDefaultIps) {
        if (list.size() >= 3) {
            break;
        }
        if (std::find(list.begin(), list.end(), name) == list.end()) {
            list.push_back(name);
        }
    }
    selected = list;
    return true;
}

int TCSSIPPMStatusMetric::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 0;
    }
    if (metadata->getType() == pwr::Metadata::METRIC_METADATA) {
        for (const auto& [key, value] : static_cast<const pwr::MetricMetadata*>(metadata)->getValues()) {
            const std::size_t underscore = key.find('_');
            if (key.find("ENTITY-LIST") == std::string::npos || underscore == std::string::npos) {
                continue;
            }
            const int n = pwr::stringToNumber<int>(key.substr(underscore + 1));
            m_ipNames[n] = value;
            PW_LOG_TAG(PW_LOG_LEVEL_DEBUG, kTcssIpPmStatusMetricLogTag, "DEBUG: TCSS ipName %d = %s\n", n, value.c_str());
        }
    } else if (metadata->getType() == pwr::Metadata::MSG_METADATA) {
        const auto* message = static_cast<const pwr::MsgMetadata*>(metadata);
        if (message->getMsgID() != 15 || message->getMetaValues().empty()) {
            return 0;
        }
        uint32_t i = 0;
        for (const pwr::OperationMetadata* operation : message->getMetaValues()) {
            m_fieldKindMap[i++] = fieldKind(operation != nullptr ? operation->getName() : std::string());
        }
    }
    return 0;
}

int TCSSIPPMStatusMetric::initReports(const pwr::SystemMetadata& system) {
    int position = 0;
    for (const auto& [n, name] : m_ipNames) {
        m_ipEntities[position++] =
            pwr::EntityHandle::create(pwr::Description(name, ""), pwr::EntityHandle::getSystemHandle());
    }
    const std::string feature = pwr::getUpperCaseString("tcss-pm-dbg");
    for (int k = 0; k < kKindCount; ++k) {
        if (m_metrics[k] == nullptr && k < 3) {
            const FieldKindRow& row = kFieldKinds[k];
            m_metrics[k] = std::make_unique<pwr::Metric>(
                row.title, pwr::Metric::SampledDelta, row.tag, feature, system,
                pwr::Quantity::create(pwr::QuantityType::Count, row.quantityName, row.units, nullptr, 1.0));
            if (k == 1 || k == 2) {
                m_latency[k - 1] = std::make_unique<LatencyAccumulator>("Device Name");
                if (m_metrics[k]->addAccumulator(m_latency[k - 1].get()) != 0) {
                    PW_WARNING("WARNING: TCSS LTR metric plugin couldn't add latency accumulator!\n");
                    return 1;
                }
            }
            m_metrics[k]->setEntityGroupInfo(pwr::FieldDescription("TCSS IP", ""));
        }
        m_elements[k] = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    }
    m_fieldKinds.clear();
    for (const auto& [position, kind] : m_fieldKindMap) {
        if (m_fieldKinds.size() <= position) {
            m_fieldKinds.resize(position + 1, 0);
        }
        m_fieldKinds[position] = kind;
    }
    for (std::size_t p = m_fieldKinds.size(); p-- > 0;) {
        if (m_fieldKinds[p] == 0) {
            m_requestsPosition[p % 3] = p;
        }
    }
    return 0;
}

int TCSSIPPMStatusMetric::process(const pv_driver_msg* message) {
    if (message == nullptr) {
        return 0;
    }
    if (message->metric_id != kMetricId) {
        PW_WARNING("WARNING: Expected metric ID of %d, got %d!\n", kMetricId, static_cast<int>(message->metric_id));
        return 1;
    }
    const std::size_t n = message->payload != nullptr ? message->payload_len / 4 : 0;
    m_current.resize(n);
    if (n != 0) {
        std::memcpy(m_current.data(), message->payload, 4 * n);
    }
    std::vector<uint32_t>& previous = m_previousValues[message->msg_id];
    const uint64_t tsc = message->tsc;
    // The containers take a delta across a sleep as a new baseline only.
    if (!previous.empty() && message->msg_id == 15) {
        if (n != previous.size() || m_elements[0] == nullptr) {
            if (!m_warnedLength) {
                m_warnedLength = true;
                PW_WARNING("WARNING: TCSS IP PM metric plugin skips samples that do not match the first one\n");
            }
        } else if (feedSample(tsc, n, previous) != 0) {
            return 1;
        }
    }
    previous = m_current;
    if (message->msg_id == 15) {
        m_lastTsc = tsc;
    }
    return 0;
}

int TCSSIPPMStatusMetric::feedSample(uint64_t tsc, std::size_t n, const std::vector<uint32_t>& previous) {
    if (m_feedComponents != n) {
        // The first sample measured: every later one that is fed has its layout.
        m_feedComponents = n;
        m_feeds.setComponents(n);
    }
    m_fed.resize(n, 0);
    m_throughTop.resize(n);
    judgeCounters(n, previous);
    // A word that reads all ones gave no reading: the IP's requests, the average latency
    // tolerance it divides and the limit are each measured only between two readings of their
    // words.
    bool requestsUnreadNow[3] = {false, false, false};
    bool requestsUnreadBefore[3] = {false, false, false};
    for (std::size_t p = 0; p < n; ++p) {
        if (kindAt(p) == 0) {
            requestsUnreadNow[p % 3] = requestsUnreadNow[p % 3] || pwr::readsAllOnes(m_current[p]);
            requestsUnreadBefore[p % 3] = requestsUnreadBefore[p % 3] || pwr::readsAllOnes(previous[p]);
        }
    }
    const std::size_t row = m_feeds.append(tsc, 0);
    bool anyHeld = false;
    for (std::size_t p = 0; p < n; ++p) {
        const int k = kindAt(p);
        if (k >= 3) {
            // Demotion causes and unknown fields have no report.
            if (!m_warnedUnreported) {
                m_warnedUnreported = true;
                PW_WARNING("WARNING: TCSS IP PM metric plugin skips fields that no report shows\n");
            }
            continue;
        }
        const std::size_t ip = p % 3;
        if (m_throughTop[p].held()) {
            // Its part of this interval is told by the reading that ends the hold: the climb to
            // the top where it first read all ones, 0 while it stays there.
            anyHeld = true;
            m_feeds.set(row, p, m_heldNow[p] == kFirstHeld ? pwr::HeldSampleFeeds::kClimb : pwr::HeldSampleFeeds::kAtTop);
            continue;
        }
        if (pwr::readsAllOnes(m_current[p])) {
            sayUnread(p, k, ip);
        }
        if (pwr::readsAllOnes(m_current[p]) || (k == 1 && requestsUnreadNow[ip])) {
            // Its time since the last reading is not measured.
            m_feeds.set(row, p, pwr::HeldSampleFeeds::kBaseline, kNotMeasured);
            continue;
        }
        const bool afterUnread = k <= 1 && (m_afterUnread[p] != 0 || (k == 1 && m_requestsAfterUnread[ip] != 0));
        if (afterUnread && m_afterUnread[p] != 0) {
            sayUnread(p, k, ip);
        }
        if (afterUnread || pwr::readsAllOnes(previous[p]) || (k == 1 && requestsUnreadBefore[ip])) {
            // The all ones held was no reading: the time since the last value given was not
            // measured. The first reading after none is only the new baseline; before any data
            // there is nothing to give it to.
            const uint64_t what = (afterUnread ? kNotMeasured : 0) | (m_fed[p] != 0 ? kRebase : 0);
            if (what != 0) {
                m_feeds.set(row, p, pwr::HeldSampleFeeds::kBaseline, what);
            }
            continue;
        }
        m_fed[p] = 1;
        // A counter seen past its top counts here its advance from the top.
        const uint32_t delta = m_acrossTop[p] != 0 ? m_current[p] + 1u : m_current[p] - previous[p];
        m_feeds.set(row, p, pwr::HeldSampleFeeds::kFeed, delta);
    }
    if (anyHeld) {
        return m_feeds.full() ? giveUpWait(tsc) : 0;
    }
    return flush();
}

int TCSSIPPMStatusMetric::flush() {
    return m_feeds.flush([this](uint64_t tsc, uint64_t, std::size_t p, uint64_t value, bool baseline) {
        return give(tsc, p, value, baseline);
    });
}

int TCSSIPPMStatusMetric::give(uint64_t tsc, std::size_t p, uint64_t value, bool baseline) {
    const int k = kindAt(p);
    const std::size_t ip = p % 3;
    pwr::DataElement& element = *m_elements[k];
    const auto entity = m_ipEntities.find(static_cast<int>(ip));
    if (entity != m_ipEntities.end()) {
        element.setEntity(entity->second);
    }
    uint64_t delta = value;
    if (baseline) {
        if ((value & kNotMeasured) != 0 && entity != m_ipEntities.end()) {
            m_metrics[k]->setNotMeasured(tsc, entity->second);
        }
        if ((value & kRebase) == 0) {
            return 0;
        }
        // A delta of 0 that is only the new baseline.
        delta = 0;
    }
    if (k == 0) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTcssIpPmStatusMetricLogTag, "INFO: NUM_PMREQ delta:%d\n", static_cast<int>(delta));
        m_rowRequests[ip] = delta;
        m_rowRequestsTsc[ip] = tsc;
    } else if (k == 1) {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTcssIpPmStatusMetricLogTag, "INFO: TELEM_ACC_LTR delta:%d\n", static_cast<int>(delta));
        const bool requestsGiven = m_rowRequestsTsc[ip] == tsc;
        if (!baseline && !requestsGiven && m_requestsPosition[ip] < p) {
            // The requests it divides by were not measured in this interval.
            return 0;
        }
        const uint64_t divisor = requestsGiven ? m_rowRequests[ip] : 0;
        delta = divisor != 0 ? delta / divisor : 0;
    } else {
        PW_LOG_TAG(PW_LOG_LEVEL_INFO, kTcssIpPmStatusMetricLogTag, "INFO: TELEMETRY_PM_DBG register delta:%d\n",
                   static_cast<int>(delta));
    }
    if (k == 1 || k == 2) {
        if (element.setValue(std::to_string(delta)) != 0) {
            PW_ERROR("ERROR: TCSS IP PM LTR metric couldn't set value for Data Element at TSC %llu!\n",
                     static_cast<unsigned long long>(tsc));
            return 1;
        }
    } else if (element.setValue(delta) != 0) {
        PW_ERROR("ERROR: TCSS NUM_PMREQ couldn't set value for Data Element at TSC %llu!\n",
                 static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (m_metrics[k]->setData(tsc, element, 0) != 0) {
        PW_ERROR("ERROR: TCSS IP PM state metric plugin couldn't set data at TSC %llu!\n",
                 static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

void TCSSIPPMStatusMetric::judgeCounters(std::size_t n, const std::vector<uint32_t>& previous) {
    // A counter's all ones may be its top: it is held, counting nothing, until its next reading
    // tells (it continues the last value read: counted across the wrap, each part in the
    // interval it lies in; otherwise that reading is only a new baseline).
    m_heldNow.assign(n, 0);
    m_afterUnread.assign(n, 0);
    m_acrossTop.assign(n, 0);
    std::fill(std::begin(m_requestsAfterUnread), std::end(m_requestsAfterUnread), 0);
    using Reading = pwr::CounterThroughTop::Reading;
    for (std::size_t p = 0; p < n; ++p) {
        const int k = kindAt(p);
        if (k > 1) {
            continue;
        }
        const bool allOnes = pwr::readsAllOnes(m_current[p]);
        const bool haveLast = !pwr::readsAllOnes(previous[p]);
        const bool heldBefore = m_throughTop[p].held();
        const Reading reading = m_throughTop[p].take(allOnes, m_current[p], previous[p], haveLast, UINT32_MAX);
        if (reading == Reading::kHeld) {
            m_heldNow[p] = heldBefore ? kStillHeld : kFirstHeld;
            m_current[p] = previous[p];
        } else if (reading == Reading::kAcrossTop) {
            m_feeds.tell(p, true, (UINT32_MAX - previous[p]) & UINT32_MAX);
            m_acrossTop[p] = 1;
        } else if (reading == Reading::kAfterUnread) {
            m_feeds.tell(p, false, 0);
            m_afterUnread[p] = 1;
            if (k == 0) {
                m_requestsAfterUnread[p % 3] = 1;
            }
        }
    }
}

int TCSSIPPMStatusMetric::giveUpWait(uint64_t tsc) {
    // A counter at all ones for longer than the wait may last is taken as not read: the samples
    // waiting give nothing for it, its time since its last value given (and, for a request
    // count, its IP's average latency's) is not measured, and its next reading is only a new
    // baseline.
    for (std::size_t p = 0; p < m_throughTop.size(); ++p) {
        if (m_throughTop[p].held()) {
            m_feeds.tell(p, false, 0);
        }
    }
    if (flush() != 0) {
        return 1;
    }
    for (std::size_t p = 0; p < m_throughTop.size(); ++p) {
        if (m_throughTop[p].held()) {
            m_throughTop[p].clear();
            m_current[p] = UINT32_MAX;
            notMeasuredSince(p, tsc);
        }
    }
    return 0;
}

void TCSSIPPMStatusMetric::notMeasuredSince(std::size_t p, uint64_t tsc) {
    const int k = kindAt(p);
    const std::size_t ip = p % 3;
    sayUnread(p, k, ip);
    const auto entity = m_ipEntities.find(static_cast<int>(ip));
    if (entity == m_ipEntities.end()) {
        return;
    }
    for (int kind = k; kind <= 1; ++kind) {
        if (m_metrics[kind] != nullptr) {
            m_metrics[kind]->setNotMeasured(tsc, entity->second);
        }
    }
}

void TCSSIPPMStatusMetric::sayUnread(std::size_t position, int kind, std::size_t ip) {
    if (m_unreadWords.said(kWordKeyBase + position)) {
        return;
    }
    m_unreadWords.say(kWordKeyBase + position, [&] {
        const auto name = m_ipNames.find(static_cast<int>(ip));
        return std::string(kFieldKinds[kind].marker) + " word of " +
               (name != m_ipNames.end() ? name->second : "IP " + std::to_string(ip));
    });
}

int TCSSIPPMStatusMetric::finalizeReports() {
    // A counter still at all ones when the run ends was never continued: no reading, and the
    // time since its last value (and, for a request count, its IP's average latency's) was not
    // measured.
    for (std::size_t p = 0; p < m_throughTop.size(); ++p) {
        if (m_throughTop[p].held()) {
            m_feeds.tell(p, false, 0);
        }
    }
    if (m_feeds.waiting() && flush() != 0) {
        return 1;
    }
    for (std::size_t p = 0; p < m_throughTop.size(); ++p) {
        if (m_throughTop[p].held() && kindAt(p) <= 1) {
            notMeasuredSince(p, m_lastTsc);
        }
    }
    for (const std::unique_ptr<pwr::Metric>& metric : m_metrics) {
        if (metric != nullptr && metric->finalizeUnlessEmpty() != 0) {
            PW_WARNING("WARNING: TCSS IP PM Status metric plugin could not finalize the Container\n");
            PW_WARNING("WARNING: Encountered error at line %d in function %s\n", __LINE__,
                       "TypeCTelem::finalizeReports");
            PW_INFO("INFO: Exiting function %s\n", "TypeCTelem::finalizeReports");
            return 1;
        }
    }
    return 0;
}
