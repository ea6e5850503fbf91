// Test helper: for one scope, the collector that runs the operations of one keyword at once.
#pragma once
#include <string>

#include "config/operation.h"

namespace pwr::test {

class ScopedCollectorLookup {
  public:
    ScopedCollectorLookup(const std::string& keyword, CollectorPlugin* collector) {
        s_keyword = keyword;
        s_collector = collector;
        pwr::setCollectorLookup(&lookup);
    }
    ~ScopedCollectorLookup() {
        pwr::setCollectorLookup(nullptr);
        s_collector = nullptr;
    }
    ScopedCollectorLookup(const ScopedCollectorLookup&) = delete;
    ScopedCollectorLookup& operator=(const ScopedCollectorLookup&) = delete;

  private:
    static CollectorPlugin* lookup(const std::string& keyword) {
        return keyword == s_keyword ? s_collector : nullptr;
    }

    static inline std::string s_keyword;
    static inline CollectorPlugin* s_collector = nullptr;
};

}  // namespace pwr::test
