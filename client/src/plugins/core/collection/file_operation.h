// The FILE operation: a file, directory or pattern whose text a metric wants, read by the
// file collector at the triggers of its message (or at once, with the results kept here).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/operation.h"
#include "framework/metadata.h"

class FILEOperation : public pwr::Operation {
  public:
    static constexpr uint8_t kNoRecursionLimit = 255;

    explicit FILEOperation(const std::string& path);
    FILEOperation(const FILEOperation&) = default;
    FILEOperation& operator=(const FILEOperation&) = default;
    ~FILEOperation() override = default;

    // "PATH", "SIZE" (decimal or 0x hexadecimal) and "RECURSION-LEVEL"; -1 for any other
    // key, silently.
    int set(const std::string& key, const std::string& value) override;
    pwr::OperationMetadata* getOperationMetadata() const override;
    pwr::Operation* clone() const override { return new FILEOperation(*this); }

    const std::string& getPath() const { return m_path; }
    int32_t getSize() const { return m_size; }
    // How many directory levels below a named directory are walked; 255: all of them.
    uint8_t getRecursionLevel() const { return m_recursionLevel; }
    const std::vector<std::pair<std::string, std::string>>& getResults() const { return m_results; }
    void addResult(const std::string& path, const std::string& value) { m_results.emplace_back(path, value); }

  private:
    std::string m_path;
    std::vector<std::pair<std::string, std::string>> m_results;
    int32_t m_size = -1;
    uint8_t m_recursionLevel = kNoRecursionLimit;
};

// The record of a FILE operation; the path travels as the message tag.
class FILEOperationMetadata : public pwr::OperationMetadata {
  public:
    FILEOperationMetadata(const std::string& name, const std::string& path)
        : pwr::OperationMetadata(name, "FILE", 0), m_path(path) {
        setOrgMsgTag(path);
    }
    const std::string& getPath() const { return m_path; }

  private:
    std::string m_path;
};
