// An operation with a single setting: its one key stores the value (0); any other key
// changes nothing (1). SingleValueOperationOf adds the copy and the metadata record, made
// from the value, of the operation class Self.
#pragma once
#include <string>

#include "config/operation.h"

class SingleValueOperation : public pwr::Operation {
  public:
    SingleValueOperation(const std::string& keyword, const std::string& key) : pwr::Operation(keyword), m_key(key) {
        addCategory(key);
    }

    int set(const std::string& key, const std::string& value) override {
        if (key != m_key) {
            return 1;
        }
        m_value = value;
        return 0;
    }

  protected:
    const std::string& value() const { return m_value; }

  private:
    std::string m_key;
    std::string m_value;
};

template <class Self, class Metadata>
class SingleValueOperationOf : public SingleValueOperation {
  public:
    using SingleValueOperation::SingleValueOperation;
    pwr::OperationMetadata* getOperationMetadata() const override { return new Metadata(value()); }
    pwr::Operation* clone() const override { return new Self(static_cast<const Self&>(*this)); }
};
