/*
 * Converts a PCIeDeviceRecord to and from a run of blank-separated decimal numbers. A single field
 * list, visitTextFields, drives both directions: writePCIeDeviceRecord passes it a Writer and
 * readPCIeDeviceRecord a Reader, so the two cannot disagree on the order. The text carries no
 * field names and no count, so a number's meaning rests on its position alone.
 */
#include "plugins/platform/link/pcie_device_record.h"

#include <ostream>
#include <sstream>

namespace {

// Every field of the text form, in its order; the visitor sees each field by reference.
template <class Record, class Visitor>
void visitTextFields(Record& r, Visitor&& field) {
    // The order here is the text format: inserting, removing or moving a field shifts the meaning
    // of the later numbers in texts already written. A field appended at the end is harmless to
    // them, since a text that ends early leaves it at its previous value.
    field(r.m_RpBus), field(r.m_RpDevice), field(r.m_RpFunction);
    field(r.m_RpCapStructOffset);
    field(r.m_RpPCIeLpmStateRegOffset);
    field(r.m_RpLinkStateBit);
    field(r.m_LinkStateEnc);
    field(r.m_RpLtrRegOffset);
    field(r.m_RpPciConfigAddr);
    field(r.m_RpCapL0s), field(r.m_RpCapL1), field(r.m_RpL0sEnabled), field(r.m_RpL1Enabled);
    field(r.m_LpmReadConfigured);
    field(r.m_RpLtrEnabled), field(r.m_RpLtrCap);
    field(r.m_RpLtrRegValid);
    field(r.m_RpL1SubStates);
    field(r.m_RpL1SubStCap), field(r.m_RpPmL11Cap), field(r.m_RpPmL12Cap), field(r.m_RpAspmL11Cap),
        field(r.m_RpAspmL12Cap), field(r.m_RpPmL11Enabled), field(r.m_RpPmL12Enabled),
        field(r.m_RpAspmL11Enabled), field(r.m_RpAspmL12Enabled);
    field(r.m_EpBus), field(r.m_EpDevice), field(r.m_EpFunction);
    field(r.m_EpPciCfgSpace);
    field(r.m_EpCapStructOffset);
    field(r.m_EpCapL0s), field(r.m_EpCapL1), field(r.m_EpL0Enabled), field(r.m_EpL1Enabled);
    field(r.m_EpMaxSnoopLatency), field(r.m_EpMaxNoSnoopLatency);
    field(r.m_EpL1SubStates);
    field(r.m_EpL1SubStCap), field(r.m_EpPmL11Cap), field(r.m_EpPmL12Cap), field(r.m_EpAspmL11Cap),
        field(r.m_EpAspmL12Cap), field(r.m_EpPmL11Enabled), field(r.m_EpPmL12Enabled),
        field(r.m_EpAspmL11Enabled), field(r.m_EpAspmL12Enabled);
    field(r.m_EpRevisionId), field(r.m_EpProgIf), field(r.m_EpSubClass), field(r.m_EpBaseClass);
    field(r.m_Reserved);
    field(r.m_Invalid);
    field(r.m_IsPeg), field(r.m_LtrOverrideRead), field(r.m_SnpOverrideForceEna),
        field(r.m_NSnpOverrideForceEna), field(r.m_SnpOverrideEna), field(r.m_NSnpOverrideEna),
        field(r.m_SnpOverrideReq), field(r.m_NSnpOverrideReq);
    field(r.m_SnpLatOverrideValue), field(r.m_NSnpLatOverrideValue);
    field(r.m_RpLtrRegBit4);
    field(r.m_CycleRouter);
    field(r.m_RemappedDeviceId);
    field(r.m_EpLtrEnabled), field(r.m_EpLtrCap);
    field(r.m_RemapRootPort);
    field(r.m_NvmeRemapCapable);
    field(r.m_VmdRemapped);
    field(r.m_VmdCfgBar);
    field(r.m_PmCapOffset);
    field(r.m_VmdCtlPciConfigAddr);
}

struct Writer {
    std::ostream& out;
    // Streamed as it is, a uint8_t would come out as a character: 10 would be a line feed instead
    // of "10".
    void operator()(uint8_t value) const { out << ' ' << static_cast<unsigned>(value); }
    void operator()(bool value) const { out << ' ' << (value ? 1 : 0); }
    template <class T>
    void operator()(T value) const {
        out << ' ' << value;
    }
};

// Fills fields while the stream holds numbers; a failed extraction leaves the field and,
// through the failed stream, every later one untouched.
struct Reader {
    std::istream& in;
    void operator()(uint8_t& value) const {
        unsigned number = 0;
        // Extracting straight into a uint8_t would take one character, so "31" would yield '3'.
        // The cast keeps the low 8 bits: 256 would be stored as 0.
        if (in >> number) {
            value = static_cast<uint8_t>(number);
        }
    }
    void operator()(bool& value) const {
        bool flag = false;
        // Without boolalpha only 0 and 1 extract as a bool; a 2 fails the stream and so ends the
        // reading here.
        if (in >> flag) {
            value = flag;
        }
    }
    template <class T>
    void operator()(T& value) const {
        // A failed parse can store 0, or the type's limit on overflow, in its target; the local
        // keeps that out of the record.
        T number{};
        if (in >> number) {
            value = number;
        }
    }
};

}  // namespace

void writePCIeDeviceRecord(const PCIeDeviceRecord& record, std::ostream& out) {
    visitTextFields(record, Writer{out});
}

void readPCIeDeviceRecord(PCIeDeviceRecord& record, const std::string& text) {
    std::istringstream in(text);
    visitTextFields(record, Reader{in});
}
