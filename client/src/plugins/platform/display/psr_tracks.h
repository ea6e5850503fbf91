// Panel self-refresh state tracks: each turns a PSR status word into one state of a fixed set
// and records it as a sampled value. Per PSR version there is a residency track (PSR, selective
// update, deep sleep, display on, display off), a live track (every state of the hardware's
// PSR state machine) and a link track (main link off, on, standby).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace pwr {
class Attribute;
class DataDescriptor;
class DataElement;
class Metric;
struct SystemMetadata;
}  // namespace pwr

// A state of one of the static state tables: its value, short name and description.
struct PSRStateName {
    uint8_t value;
    const char* name;
    const char* description;
};

class PSRBase {
  public:
    virtual ~PSRBase();
    PSRBase(const PSRBase&) = delete;
    PSRBase& operator=(const PSRBase&) = delete;

    // (status >> shift) AND mask.
    virtual uint32_t extractState(uint32_t status) const;
    // Whether this track lists the states of the other track's bit field.
    bool namesStatesOfBits(const PSRBase& other) const {
        return !m_states.empty() && *m_bitField == *other.m_bitField;
    }
    // Fills the state map and the display descriptors.
    virtual void buildStateDescriptors() = 0;
    // Gives the metric its possible values, in the report's column order.
    virtual void setPossibleStates();
    // The descriptor of a state; null when the track has none for it.
    virtual const pwr::DataDescriptor* getStateDescriptor(uint32_t state);

    // Creates the metric and the element; false when the metric refuses its value group.
    bool initialize(const pwr::SystemMetadata& system);
    // Records one state at the timestamp; false (nothing recorded) for a null descriptor or
    // a refused value.
    bool flush(uint64_t timestamp, const pwr::DataDescriptor* descriptor);
    // Records "Display Off (Pwr Gated)".
    bool flushDisplayOff(uint64_t timestamp) { return flush(timestamp, m_displayOffDesc); }
    // The track's sample of that timestamp was left out: the time since its last one is not
    // measured. Its next sample, which reads its state whole, measures its own interval.
    void setNotMeasured(uint64_t timestamp);
    // Sets the note and closes the metric; a track without data reports nothing.
    bool finalizeReport();

    void appendPreMetricText(const std::string& text) { m_preMetricText += text; }
    uint8_t version() const { return m_version; }
    const std::string& name() const { return m_name; }
    // The field a code not named is said of ("PSR2 live state"); its codes as "0=Idle,...".
    const std::string& fieldName() const { return m_fieldName; }
    std::string namedCodes() const;
    const pwr::Metric* metric() const { return m_metric.get(); }

  protected:
    PSRBase(int version, const std::string& nameSuffix, const std::string& tagSuffix, bool described);
    // Sets the bit field from its texts (decimal shift, hexadecimal mask).
    void setBitField(const char* shift, const char* mask);
    // A descriptor of the table's short name carrying its description.
    const pwr::DataDescriptor* describedDescriptor(const PSRStateName& state) const;
    // The descriptors of a table's states, then "Display Off (Pwr Gated)".
    void buildFromTable(const PSRStateName* table, std::size_t count);
    static const pwr::DataDescriptor* plainDescriptor(const char* name);

    std::string m_name;
    std::string m_fieldName;
    uint8_t m_version;
    std::unique_ptr<pwr::Metric> m_metric;
    std::string m_tag;
    std::string m_preMetricText;
    std::unique_ptr<std::pair<uint32_t, uint32_t>> m_bitField;  // {shift, mask}
    const pwr::Attribute* m_descriptionAttr = nullptr;
    const pwr::DataDescriptor* m_displayOffDesc = nullptr;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<uint32_t, const pwr::DataDescriptor*> m_states;
};

// The residency track.
class PSRState : public PSRBase {
  public:
    explicit PSRState(int version);
    ~PSRState() override;

    void buildStateDescriptors() override;
    void setPossibleStates() override;
    // A PSR state marks the track detected; any other value is "Display On (Not PSR)".
    const pwr::DataDescriptor* getStateDescriptor(uint32_t state) override;

    bool detected() const { return m_detected; }

  private:
    bool m_detected = false;
    const pwr::DataDescriptor* m_displayOnDesc = nullptr;
};

// The live track: the states of the version's hardware state machine, with descriptions.
class PSRLiveState : public PSRBase {
  public:
    explicit PSRLiveState(int version);
    void buildStateDescriptors() override;
};

// The link track: main link fully off, fully on or in standby.
class PSRLinkState : public PSRBase {
  public:
    explicit PSRLinkState(int version);
    void buildStateDescriptors() override;
};
