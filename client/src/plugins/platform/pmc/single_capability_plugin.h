// The shape shared by the PMC and package plug-ins that announce one capability: the plug-in
// class only forwards its slots to one implementation object, made lazily by the first of
// initializeCollection, processMetadata and reset, and dropped at the start of every run.
// Without the object, initReports, finalizeReports and process warn and fail.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/metadata.h"
#include "framework/plugin.h"
#include "plugins/core/pending_reset.h"

// What every implementation object holds besides its plug-in's own state: the plug-in id of
// the metadata it makes and the reset announced for a coming message.
class SingleCapabilityImpl {
  public:
    explicit SingleCapabilityImpl(int pluginSid) : m_pluginSid(pluginSid) {}
    virtual ~SingleCapabilityImpl() = default;
    SingleCapabilityImpl(const SingleCapabilityImpl&) = delete;
    SingleCapabilityImpl& operator=(const SingleCapabilityImpl&) = delete;

    virtual int processMetadata(const pwr::Metadata* metadata) = 0;
    virtual int initReports(WriterStream* stream, const pwr::SystemMetadata& system) = 0;
    virtual int finalizeReports() = 0;
    virtual int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) = 0;

    int pluginSid() const { return m_pluginSid; }
    PendingReset& pendingReset() { return m_pendingReset; }
    // Why a value the result keeps from the collection's set-up cannot be used (the first such
    // value, as pwr::readStoredValue and pwr::readStoredConstant name it); empty while every
    // stored value read is usable. A feature without it gives no table, and says why once.
    std::string& storedValueFault() { return m_storedValueFault; }

  private:
    int m_pluginSid;
    PendingReset m_pendingReset;
    std::string m_storedValueFault;
};

class SingleCapabilityPlugin : public MetricPlugin {
  public:
    ~SingleCapabilityPlugin() override;

    ResetReturnCode reset(ResetReason reason, uint64_t timestamp, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const pv_driver_msg* message) override;
    int processMetadata(const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const std::string& featureName, const pwr::OptionPairs& options,
                             const pwr::SystemMetadata& system) override;

    // The implementation object, or null before a slot made it (for tests).
    SingleCapabilityImpl* implementation() const { return m_impl.get(); }

  protected:
    // `className` names the plug-in in its warnings ("ModuleCState::process").
    SingleCapabilityPlugin(const std::string& uuid, const char* className);

    // A new implementation object for the plug-in id.
    virtual std::unique_ptr<SingleCapabilityImpl> makeImpl(int pluginSid) = 0;
    // Each run starts without an implementation object.
    void beginRun_i(pwr::RunPhase phase) override;

    SingleCapabilityImpl& ensureImpl();
    // The "Invalid instance" warning for the slot; 1.
    int warnInvalidInstance(const char* slot) const;
    // The warning for an exception that left a slot; 1.
    int warnException(const char* slot, const char* what) const;
    const char* className() const { return m_className; }
    // The INFO line for each INIT pair that initializeCollection hands on.
    virtual void logInitPair(const std::string& key, const std::string& value) const;

  private:
    const char* m_className;
    std::unique_ptr<SingleCapabilityImpl> m_impl;
};
