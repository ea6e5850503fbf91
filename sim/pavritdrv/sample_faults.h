// Sampled sources that read all ones one sample in N, as a device in D3cold or a card behind a
// sleeping link answers now and then: the model's "allOnesEvery" section (sim/README.md).
//
//   "allOnesEvery": {"mmio": {"0xfe050128": 3}, "pci": {"0:28.0+0x52": 3},
//                    "telem": {"pmc:0x10": 3}, "samples": {"0xfdc76193:2:1": 3},
//                    "fields": {"0x1a067102:0:9:15:0": 3}, ...}
//
// The sections name registers as the model's register sections do ("msrs", "mmio", "ipc",
// "configdb", "mailbox", "pchMailbox", "telem"), a configuration dword as
// "bus:device.function+offset" ("pci"), a telemetry sample as "GUID:endpoint:sample"
// ("samples"), and one bit field of a telemetry sample's value as
// "GUID:endpoint:sample:msb:lsb" ("fields": those bits read all ones, the rest of the value and
// the record as read, as a counter of a powered-down block reads in a record that was read). A source counts the sampling instants that read it (BEGIN, each POLL, END; all
// processors and records of one pass are one instant) and reads all ones at its N-th, 2N-th,
// ... instant. The register is read as always, so a sequence moves on and every other read
// gives the value it would have given. Immediate reads are never touched.
//
// The model's "codeEvery" section makes one bit field of such a source read a chosen code at its
// N-th, 2N-th, ... instant instead (a status field at a code its list does not name), the other
// bits as read:
//
//   "codeEvery": {"mmio": {"0xfcc10090:3:0": {"code": 3, "every": 2}},
//                 "samples": {"0xfdc76193:2:1:11:8": {"code": 15, "every": 2}}}
//
// Kept in a header: the collection driver is its only user.
#pragma once
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "os/machine_model.h"
#include "os/model_reader.h"
#include "pavritdrv/collection_config.h"
#include "pavritdrv/register_access.h"

namespace pwr::sim {

class SampleFaults {
  public:
    static constexpr uint64_t kMaxEvery = 65535;
    static constexpr std::size_t kMaxSources = 4096;

    // The "allOnesEvery" section of the active model, its bases read and their patches
    // applied (a derived model adds the section with a patch); none without a model or a
    // section. False with the reason, naming the file and the field, when the section cannot
    // be used.
    static bool fromModel(const os::MachineModel* machine, SampleFaults& out, std::string& error) {
        out = SampleFaults();
        if (machine == nullptr) {
            return true;
        }
        try {
            const os::model::Json doc = resolvedDocument(machine->path(), 0);
            if (const os::model::Json* section = os::model::optionalMember(doc, "allOnesEvery")) {
                out = fromSection(*section, "allOnesEvery");
            }
            if (const os::model::Json* section = os::model::optionalMember(doc, "codeEvery")) {
                out.addCodes(*section, "codeEvery");
            }
        } catch (const os::model::FieldError& e) {
            error = "machine model \"" + machine->path() + "\": " + e.what();
            return false;
        }
        return true;
    }

    // Reads a section; throws FieldError naming the field.
    static SampleFaults fromSection(const os::model::Json& section, const std::string& path) {
        os::model::expectObject(section, path,
                                {"msrs", "mmio", "ipc", "configdb", "mailbox", "pchMailbox", "telem", "pci", "samples",
                                 "fields"});
        SampleFaults faults;
        forEachSource(section, path, [&](const std::string& part, const std::string& key,
                                         const os::model::Json& value, const std::string& at) {
            Fault fault;
            readSource(part, key, at, fault);
            fault.every = readEvery(value, at);
            faults.add(fault, at);
        });
        return faults;
    }

    // Reads a "codeEvery" section: "<source>:<msb>:<lsb>" (the source as "allOnesEvery" names
    // it but a field; the bits of the value read, of the configuration dword for "pci") to
    // {"code", "every"}; throws FieldError naming the field.
    void addCodes(const os::model::Json& section, const std::string& path) {
        os::model::expectObject(section, path,
                                {"msrs", "mmio", "ipc", "configdb", "mailbox", "pchMailbox", "telem", "pci", "samples"});
        forEachSource(section, path, [&](const std::string& part, const std::string& text,
                                         const os::model::Json& value, const std::string& at) {
            // The source ends where the field's "<msb>:<lsb>" begins: at the last colon but one.
            const std::size_t second = text.rfind(':');
            const std::size_t first =
                second == std::string::npos || second == 0 ? std::string::npos : text.rfind(':', second - 1);
            constexpr const char* kExpected = "expected \"<source>:<msb>:<lsb>\"";
            if (first == std::string::npos) {
                throw os::model::FieldError(at, kExpected);
            }
            Fault fault;
            readSource(part, text.substr(0, first), at, fault);
            const Field field = readField(text.substr(first + 1), at, kExpected);
            const uint64_t top = field.bits >> field.lsb;
            os::model::expectObject(value, at, {"code", "every"});
            const os::model::Json* code = os::model::optionalMember(value, "code");
            const os::model::Json* every = os::model::optionalMember(value, "every");
            if (code == nullptr || every == nullptr) {
                throw os::model::FieldError(at, "expected \"code\" and \"every\"");
            }
            fault.bits = field.bits;
            fault.code = os::model::readUnsigned(*code, os::model::fieldPath(at, "code"), top) << field.lsb;
            fault.allOnes = false;
            fault.every = readEvery(*every, os::model::fieldPath(at, "every"));
            add(fault, at);
        });
    }

    // A collection starts: every source counts its instants from 1 again.
    void restart() {
        for (Fault& fault : m_faults) {
            fault.instants = 0;
            fault.hits = 0;
        }
    }

    // Whether the descriptor's read at sampling instant `instant` reads all ones (or its field's
    // code: fill() gives what it reads). Counts the instant for the source it reads.
    bool hits(const Descriptor& d, uint64_t instant) {
        Fault* fault = find(d);
        if (fault == nullptr) {
            return false;
        }
        if (fault->instants == 0 || fault->lastInstant != instant) {
            fault->lastInstant = instant;
            ++fault->instants;
            if (fault->instants % fault->every == 0) {
                ++fault->hits;
                fault->read = d;
            }
        }
        return fault->instants % fault->every == 0;
    }

    // What a collection did to each source that read all ones: a descriptor that read it, the
    // instants that read all ones and all its instants. A source of "codeEvery" is not one.
    template <typename Visit>
    void forEachHit(Visit&& visit) const {
        for (const Fault& fault : m_faults) {
            if (fault.allOnes && fault.hits != 0) {
                visit(fault.read, fault.hits, fault.instants);
            }
        }
    }

    // What a read that hits its source gives: all ones for a register word, and for a telemetry
    // sample record the value, or the bits of its damaged field (its GUID, location and
    // endpoint stay, as the record was read); a field of "codeEvery" reads its code, the other
    // bits as read.
    void fill(const Descriptor& d, uint8_t* out) {
        const Fault* fault = find(d);
        if (d.kind == Collector::Pmt && d.size == kPmtSampleRecordBytes) {
            const uint64_t bits = fault != nullptr ? fault->bits : ~uint64_t{0};
            const uint64_t code = fault != nullptr ? fault->code : ~uint64_t{0};
            uint64_t value = 0;
            std::memcpy(&value, out + 8, 8);
            value = (value & ~bits) | (code & bits);
            std::memcpy(out + 8, &value, 8);
            return;
        }
        if (fault == nullptr || fault->allOnes || d.size > 8) {
            std::memset(out, 0xFF, d.size);
            return;
        }
        // The field's bits as the read's bytes hold them: a configuration read may start past the
        // dword's first byte, or before it.
        uint64_t bits = fault->bits;
        uint64_t code = fault->code;
        if (d.kind == Collector::Pci) {
            const int64_t shift = 8 * (int64_t{fault->dword} - int64_t{d.field<uint32_t>(18)});
            bits = shift >= 64 || shift <= -64 ? 0 : shift >= 0 ? bits << shift : bits >> -shift;
            code = shift >= 64 || shift <= -64 ? 0 : shift >= 0 ? code << shift : code >> -shift;
        }
        uint64_t value = 0;
        std::memcpy(&value, out, d.size);
        value = (value & ~bits) | (code & bits);
        std::memcpy(out, &value, d.size);
    }

  private:
    static constexpr std::size_t kMaxModelBytes = 16u << 20;
    static constexpr int kMaxNesting = 32;
    static constexpr int kMaxBaseDepth = 4;

    struct Fault {
        Collector kind = Collector::Msr;
        uint64_t key = 0;    // the register's key; bus << 32 | device << 24 | function << 16 for PCI
        uint32_t dword = 0;  // PCI: the configuration offset of the dword
        uint64_t bits = ~uint64_t{0};  // the bits of its value that the fault changes
        uint64_t code = ~uint64_t{0};  // what they read then, in place
        bool allOnes = true;           // of "allOnesEvery"; else of "codeEvery"
        uint32_t every = 0;
        uint64_t instants = 0;  // sampling instants that read the source since the start
        uint64_t lastInstant = 0;
        uint64_t hits = 0;  // of them, those that read the fault
        Descriptor read;    // a descriptor that read it so
    };

    // Adds a source; throws FieldError when an earlier entry names it already.
    void add(const Fault& fault, const std::string& at) {
        for (const Fault& other : m_faults) {
            if (other.kind == fault.kind && other.key == fault.key && other.dword == fault.dword) {
                throw os::model::FieldError(at, "the same source as an earlier entry");
            }
        }
        m_faults.push_back(fault);
    }

    // The model document as the os layer read it: a derived model's base with its patch. The
    // os layer has checked the chain when it made the model active.
    static os::model::Json resolvedDocument(const std::string& path, int depth) {
        std::string text;
        std::string reason;
        if (!os::model::readTextFile(path, kMaxModelBytes, text, reason)) {
            throw os::model::FieldError("(document)", "cannot read \"" + path + "\": " + reason);
        }
        os::model::Json doc = os::model::parseDocument(text, kMaxNesting);
        const os::model::Json* base = doc.is_object() ? os::model::optionalMember(doc, "base") : nullptr;
        if (base == nullptr) {
            return doc;
        }
        if (depth >= kMaxBaseDepth || !base->is_string()) {
            throw os::model::FieldError("base", "not a model to derive from");
        }
        const std::string baseText = base->get<std::string>();
        const std::size_t slash = path.rfind('/');
        const std::string basePath =
            baseText.empty() || baseText[0] == '/' || slash == std::string::npos ? baseText
                                                                                 : path.substr(0, slash + 1) + baseText;
        os::model::Json result = resolvedDocument(basePath, depth + 1);
        if (const os::model::Json* patch = os::model::optionalMember(doc, "patch")) {
            try {
                result = result.patch(*patch);
            } catch (const os::model::Json::exception& e) {
                throw os::model::FieldError("patch", e.what());
            }
        }
        return result;
    }

    // Calls visit(part, key, value, path) for every source of every part of a section; throws
    // FieldError when a part is not an object of at most kMaxSources sources.
    template <typename Visit>
    static void forEachSource(const os::model::Json& section, const std::string& path, Visit&& visit) {
        for (const auto& part : section.items()) {
            const std::string partPath = os::model::fieldPath(path, part.key());
            if (!part.value().is_object() || part.value().size() > kMaxSources) {
                throw os::model::FieldError(partPath,
                                            "expected an object of at most " + std::to_string(kMaxSources) + " sources");
            }
            for (const auto& entry : part.value().items()) {
                visit(part.key(), entry.key(), entry.value(), os::model::fieldPath(partPath, entry.key()));
            }
        }
    }

    // A source's "every": 1 to kMaxEvery.
    static uint32_t readEvery(const os::model::Json& value, const std::string& path) {
        const auto every = static_cast<uint32_t>(os::model::readUnsigned(value, path, kMaxEvery));
        if (every == 0) {
            throw os::model::FieldError(path, "expected 1 to " + std::to_string(kMaxEvery));
        }
        return every;
    }

    // A bit field of a value: its bits in place, and its lowest bit.
    struct Field {
        uint64_t bits;
        unsigned lsb;
    };

    // Reads "<msb>:<lsb>" (0 to 63, msb >= lsb); throws with `expected` when there is no colon.
    static Field readField(const std::string& text, const std::string& path, const char* expected) {
        const auto [msbText, lsbText] = split(text, ':', path, expected);
        const uint64_t msb = number(msbText, path, 63);
        const uint64_t lsb = number(lsbText, path, 63);
        if (lsb > msb) {
            throw os::model::FieldError(path, "expected msb >= lsb");
        }
        const uint64_t width = msb - lsb + 1;
        return {(width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1) << lsb, static_cast<unsigned>(lsb)};
    }

    static uint64_t number(const std::string& text, const std::string& path, uint64_t maximum) {
        return os::model::readUnsigned(os::model::Json(text), path, maximum);
    }

    // Splits "a<sep>b" at the first separator; throws with `expected` when there is none.
    static std::pair<std::string, std::string> split(const std::string& text, char separator, const std::string& path,
                                                     const char* expected) {
        const std::size_t at = text.find(separator);
        if (at == std::string::npos) {
            throw os::model::FieldError(path, expected);
        }
        return {text.substr(0, at), text.substr(at + 1)};
    }

    static void readSource(const std::string& part, const std::string& text, const std::string& path, Fault& out) {
        struct Register {
            const char* part;
            Collector kind;
            uint64_t maximum;
        };
        static constexpr Register kRegisters[] = {
            {"msrs", Collector::Msr, UINT64_MAX},         {"mmio", Collector::Mmio, UINT64_MAX},
            {"configdb", Collector::ConfigDb, UINT32_MAX}, {"mailbox", Collector::Mailbox, UINT64_MAX},
            {"pchMailbox", Collector::PchMailbox, UINT32_MAX},
        };
        for (const Register& r : kRegisters) {
            if (part == r.part) {
                out.kind = r.kind;
                out.key = number(text, path, r.maximum);
                return;
            }
        }
        if (part == "ipc") {
            const auto [command, sub] = split(text, ':', path, "expected \"command:sub-command\"");
            out.kind = Collector::Ipc;
            out.key = os::ipcKey(static_cast<uint16_t>(number(command, path, 0xFFFF)),
                                 static_cast<uint16_t>(number(sub, path, 0xFFFF)));
        } else if (part == "telem") {
            const auto [unit, id] = split(text, ':', path, "expected \"punit:<id>\" or \"pmc:<id>\"");
            if (unit != "punit" && unit != "pmc") {
                throw os::model::FieldError(path, "expected \"punit:<id>\" or \"pmc:<id>\"");
            }
            out.kind = Collector::Telem;
            out.key = os::telemKey(unit == "pmc" ? 1 : 0, static_cast<uint16_t>(number(id, path, 0xFFFF)));
        } else if (part == "pci") {
            constexpr const char* kExpected = "expected \"bus:device.function+offset\"";
            const auto [place, offset] = split(text, '+', path, kExpected);
            const auto [bus, rest] = split(place, ':', path, kExpected);
            const auto [device, function] = split(rest, '.', path, kExpected);
            out.kind = Collector::Pci;
            out.key = number(bus, path, 255) << 32 | number(device, path, 31) << 24 | number(function, path, 7) << 16;
            out.dword = static_cast<uint32_t>(number(offset, path, 0xFFF)) & ~3u;
        } else {
            const bool field = part == "fields";
            const char* kExpected = field ? "expected \"GUID:endpoint:sample:msb:lsb\"" : "expected \"GUID:endpoint:sample\"";
            const auto [guid, rest] = split(text, ':', path, kExpected);
            auto [endpoint, sample] = split(rest, ':', path, kExpected);
            if (field) {
                const auto [number_, range] = split(sample, ':', path, kExpected);
                out.bits = readField(range, path, kExpected).bits;
                out.code = out.bits;
                sample = number_;
            }
            out.kind = Collector::Pmt;
            out.key = os::sampleKey(static_cast<uint32_t>(number(guid, path, UINT32_MAX)),
                                    static_cast<uint16_t>(number(endpoint, path, 0xFFFF)),
                                    static_cast<uint16_t>(number(sample, path, 0xFFFF)));
        }
    }

    // The fault of the source a descriptor reads; a configuration read meets a dword when
    // one of its bytes lies in it.
    Fault* find(const Descriptor& d) {
        if (m_faults.empty()) {
            return nullptr;
        }
        uint64_t key = 0;
        uint32_t first = 0;
        if (d.kind == Collector::Pci) {
            key = uint64_t{d.field<uint32_t>(6) & 0xFF} << 32 | uint64_t{d.field<uint32_t>(10) & 0x1F} << 24 |
                  uint64_t{d.field<uint32_t>(14) & 0x7} << 16;
            first = d.field<uint32_t>(18);
        } else {
            os::RegisterKind kind;
            if (!registerKey(d, kind, key)) {
                return nullptr;
            }
        }
        for (Fault& fault : m_faults) {
            if (fault.kind != d.kind || fault.key != key) {
                continue;
            }
            if (d.kind != Collector::Pci ||
                (uint64_t{first} < uint64_t{fault.dword} + 4 && fault.dword < uint64_t{first} + d.size)) {
                return &fault;
            }
        }
        return nullptr;
    }

    std::vector<Fault> m_faults;
};

}  // namespace pwr::sim
