// The worker of one S0ix substate requirements feature: reads each configured die's LPM
// requirement block from SSRAM once at set-up, keeps it with its layout entries in the
// feature's metadata, and decodes that metadata into one S0ixLPM per die.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "framework/plugin_requirement.h"
#include "plugins/platform/pmc/s0ix_lpm.h"
#include "runtime/unread_words.h"

class WriterStream;
struct pv_driver_msg;

namespace pwr {
class InputMsg;
class Metadata;
struct SystemMetadata;
}  // namespace pwr

class S0ixSubstateReqInstance {
  public:
    S0ixSubstateReqInstance(int pluginId, int metricId, const std::string& name, const std::string& title,
                            const std::string& tag);
    virtual ~S0ixSubstateReqInstance();
    S0ixSubstateReqInstance(const S0ixSubstateReqInstance&) = delete;
    S0ixSubstateReqInstance& operator=(const S0ixSubstateReqInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata) { return generateAndValidateTable(metadata); }
    // `sayUnread`: a die left out for a block word of all ones is said (the report's decoding
    // says it; the collection's check stays quiet so that it is said once).
    int generateAndValidateTable(const pwr::Metadata* metadata, bool sayUnread = true);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message);
    // The frame's slot; the plug-in writes the tables itself (S0ixSubstateReq::finalizeReports).
    int finalizeReports() { return 0; }

    // The die of a key: its second '_'-piece up to the first ':'.
    static std::string dieNameOf(const std::string& key);

    bool ready() const { return m_ready; }
    // Ascending die-name order.
    std::map<std::string, S0ixLPM>& dies() { return m_dies; }
    const std::string& name() const { return m_name; }
    // Why the requirement tables of every die were left out (a block word the decoding takes read
    // all ones); empty while a die keeps its tables.
    const std::string& reasonNoDieLeft() const { return m_reasonNoDieLeft; }

    // Why a value the result holds is none the collection would have taken (empty while every
    // one is usable): the feature gives no table without it.
    const std::string& storedValueFault() const { return m_storedValueFault; }

  private:
    // A block word of all ones, or one the result holds no number of (`fault` names it then).
    struct UnreadWord {
        std::size_t index;    // in the die's raw data
        std::string address;  // hexadecimal, as the key gives it
        std::string fault;
    };

    S0ixLPM& die(const std::string& name, const char* method);
    // Hands one pair to its die's decoder: false when it is refused. A block word that the
    // result holds no number of is kept as all ones, with `wordFault` naming it; a set-up or
    // configuration value the collection would have refused sets m_storedValueFault. `stored`:
    // the pair is read back from a result, not from the set-up that reads it.
    bool decodePair(const std::string& key, const std::string& value, bool stored, uint32_t& header,
                    std::string& wordFault);

    int m_pluginId;
    int m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_tag;
    std::map<std::string, S0ixLPM> m_dies;
    bool m_ready = false;
    pwr::UnreadWords m_unread;  // by address: the block words said to read all ones
    std::string m_reasonNoDieLeft;
    std::string m_storedValueFault;
};
