// The resets a plug-in has acted on. One reset reaches `reset` once per message of its kind
// at its instant (every CPU's sample of one poll, for instance); what a plug-in does for the
// reset as a whole (marking its nodes, its entities or its CPUs as after a reset) is done at
// the first of these calls only, so that a repeat never re-arms what a message of that
// instant already used.
#pragma once
#include <cstdint>
#include <vector>

#include "framework/driver_interface.h"

namespace pwr {

class ResetInstants {
  public:
    // True for the first call with the message's kind and timestamp since the last reset of
    // that kind (or since clear), false for a repeat.
    bool first(const pv_driver_msg& message) {
        const uint32_t kind =
            (uint32_t{message.plugin_id} << 16) | (uint32_t{message.metric_id} << 8) | message.msg_id;
        for (Latest& latest : m_latest) {
            if (latest.kind == kind) {
                if (latest.timestamp == message.tsc) {
                    return false;
                }
                latest.timestamp = message.tsc;
                return true;
            }
        }
        m_latest.push_back(Latest{kind, message.tsc});
        return true;
    }
    void clear() { m_latest.clear(); }

  private:
    struct Latest {
        uint32_t kind;
        uint64_t timestamp;
    };
    std::vector<Latest> m_latest;  // one per kind; a plug-in has few
};

}  // namespace pwr
