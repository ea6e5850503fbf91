// Prints the records of .pvbin files, one line each, and checks every frame: the payload
// size against the record kind, the kinds in ascending groups with one system record per
// file, string and handle indices numbered from 1 without gaps, and every string, handle
// and container referred to defined earlier. Files of one continuous run are given in
// order: a file may refer to what an earlier one defined.
//
//   pvbin-dump run_0.pvbin run_1.pvbin ...
//
// Exit status 0 when every file is sound, 1 at the first fault (described on stderr),
// 2 for a file that cannot be read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../tool_help.h"

namespace {

// Thrown from any depth of Reader and Checker and caught only in Checker::dump, which adds the
// path and byte offset; the text therefore carries no position.
struct Fault {
    std::string text;
};

// A cursor limited to one record's payload, so a short record cannot borrow fields from the next
// one. It refers to the bytes without copying them, so the vector must outlive it, and begin and
// end must lie in order within it; dump checks that before building one.
class Reader {
  public:
    Reader(const std::vector<unsigned char>& bytes, std::size_t begin, std::size_t end)
        : m_bytes(bytes), m_at(begin), m_end(end) {}
    template <class T>
    T take() {
        // Compares against what is left instead of adding to m_at, so the sum cannot overflow.
        // m_at never passes m_end, so the subtraction cannot wrap.
        if (m_end - m_at < sizeof(T)) {
            throw Fault{"the payload is shorter than its fields"};
        }
        T value;
        // Fields can lie at any offset, so they are copied, not cast. The bytes are taken in the
        // machine's own order, and T must be trivially copyable.
        std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return value;
    }
    std::string text(std::size_t n) {
        if (m_end - m_at < n) {
            throw Fault{"the string is longer than its record"};
        }
        std::string value(reinterpret_cast<const char*>(m_bytes.data() + m_at), n);
        m_at += n;
        return value;
    }

  private:
    const std::vector<unsigned char>& m_bytes;
    std::size_t m_at;
    std::size_t m_end;
};

// Holds the definitions seen so far over all files of a run. The numbering continues from file to
// file: if the first file defines strings 1 to 40, the next new string must be 41.
class Checker {
  public:
    int dump(const std::string& path);

  private:
    std::string string(uint16_t index, bool zeroAllowed = false) const {
        // Index 0 is never defined, since numbering starts at 1, so without this permission it
        // faults below. The bare dash differs from a real string, which is printed in quotes.
        if (index == 0 && zeroAllowed) {
            return "-";
        }
        const auto found = m_strings.find(index);
        if (found == m_strings.end()) {
            throw Fault{"string index " + std::to_string(index) + " is not defined"};
        }
        return "\"" + found->second + "\"";
    }
    void handle(uint16_t index) const {
        // Handles are numbered without gaps, so the counter alone tells which exist: with 4 due
        // next, 1 to 3 pass and 4 faults. Index 0 passes unchecked.
        if (index != 0 && index >= m_nextHandle) {
            throw Fault{"handle index " + std::to_string(index) + " is not defined"};
        }
    }
    void record(uint8_t kind, Reader& in, std::size_t size);

    std::map<uint16_t, std::string> m_strings;
    // Wider than the 16-bit indices in the file: after 65,535 the counter becomes 65,536, which no
    // index can match, so a further definition faults instead of wrapping to 0.
    uint32_t m_nextString = 1;
    uint32_t m_nextHandle = 1;
    std::set<uint32_t> m_containers;
};

// Each kind checks its payload size and references first and prints its line last, so a record
// with a fault prints nothing. The size passed in must be the length the Reader is limited to.
void Checker::record(uint8_t kind, Reader& in, std::size_t size) {
    switch (kind) {
        case 0: {
            const uint16_t index = in.take<uint16_t>();
            const uint16_t length = in.take<uint16_t>();
            // Four bytes of index and length precede the text, so a string of 5 bytes needs a
            // payload of exactly 9.
            if (size != 4u + length) {
                throw Fault{"a string record of " + std::to_string(length) + " bytes has payload size " +
                            std::to_string(size)};
            }
            // Requiring the very next number rules out gaps and redefinitions with one test.
            if (index != m_nextString) {
                throw Fault{"string index " + std::to_string(index) + " where " +
                            std::to_string(m_nextString) + " was due"};
            }
            ++m_nextString;
            m_strings[index] = in.text(length);
            std::printf("string %u \"%s\"\n", index, m_strings[index].c_str());
            return;
        }
        case 1: {
            // 66 is 16 for the two times, 20 for five floats, 4 for the platform ID, 12 for six
            // string indices, 8 for four counts and 6 for the three operating system strings.
            if (size != 66) {
                throw Fault{"a system record has payload size " + std::to_string(size)};
            }
            // Every take moves the cursor, so fields are read in separate statements in file
            // order. Taken inside the printf call, they could be read in any order, as C++ does
            // not fix the evaluation order of arguments.
            const auto start = in.take<uint64_t>();
            const auto stop = in.take<uint64_t>();
            float f[5];
            for (float& v : f) {
                v = in.take<float>();
            }
            const auto platformId = in.take<uint32_t>();
            std::string s[6];
            for (std::string& v : s) {
                v = string(in.take<uint16_t>());
            }
            uint16_t counts[4];
            for (uint16_t& v : counts) {
                v = in.take<uint16_t>();
            }
            const std::string osType = string(in.take<uint16_t>());
            const std::string osVersion = string(in.take<uint16_t>());
            const std::string osName = string(in.take<uint16_t>());
            std::printf(
                "system start=%llu stop=%llu duration=%g hfm=%g lfm=%g cpu=%g bus=%g platform-id=%u "
                "platform=%s "
                "cpu-name=%s native=%s pch=%s ioe=%s host=%s packages=%u modules=%u cores=%u threads=%u "
                "os-type=%s "
                "os-version=%s os-name=%s\n",
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(stop), f[0], f[1],
                f[2], f[3], f[4], platformId, s[0].c_str(), s[1].c_str(), s[2].c_str(), s[3].c_str(),
                s[4].c_str(), s[5].c_str(), counts[0], counts[1], counts[2], counts[3], osType.c_str(),
                osVersion.c_str(), osName.c_str());
            return;
        }
        case 2: {
            // Three 16-bit fields: the handle's own index and the string indices of its attribute
            // and name.
            if (size != 6) {
                throw Fault{"a handle record has payload size " + std::to_string(size)};
            }
            const uint16_t index = in.take<uint16_t>();
            if (index != m_nextHandle) {
                throw Fault{"handle index " + std::to_string(index) + " where " +
                            std::to_string(m_nextHandle) + " was due"};
            }
            const std::string attribute = string(in.take<uint16_t>());
            const std::string name = string(in.take<uint16_t>());
            ++m_nextHandle;
            std::printf("handle %u attribute=%s name=%s\n", index, attribute.c_str(), name.c_str());
            return;
        }
        case 3: {
            const auto id = in.take<uint32_t>();
            const std::string feature = string(in.take<uint16_t>());
            const std::string name = string(in.take<uint16_t>());
            const std::string type = string(in.take<uint16_t>());
            const uint16_t quantityIndex = in.take<uint16_t>();
            const uint16_t unitsIndex = in.take<uint16_t>();
            const uint16_t hasQuantity = in.take<uint16_t>();
            // The flag must be 0 or 1, and without a quantity both indices must be 0. With the
            // flag at 1, a zero index passes here but faults in the string lookups below.
            if (hasQuantity > 1 || (hasQuantity == 0 && (quantityIndex != 0 || unitsIndex != 0))) {
                throw Fault{"the quantity fields of container " + std::to_string(id) + " disagree"};
            }
            const std::string quantity = string(quantityIndex, hasQuantity == 0);
            const std::string units = string(unitsIndex, hasQuantity == 0);
            const uint16_t pairs = in.take<uint16_t>();
            const uint16_t states = in.take<uint16_t>();
            // The size can be checked only now that both counts are known. The fixed part is a
            // 4-byte ID and eight 16-bit fields; 2 pairs and 3 states make 20 + 8 + 6 = 34.
            if (size != 20u + 4u * pairs + 2u * states) {
                throw Fault{"a metadata record of " + std::to_string(pairs) + " pairs and " +
                            std::to_string(states) + " states has payload size " + std::to_string(size)};
            }
            // insert reports false when the ID is already present. The set is kept between files,
            // so a later file of the run may not describe a container again.
            if (!m_containers.insert(id).second) {
                throw Fault{"container " + std::to_string(id) + " is described twice"};
            }
            std::string list;
            for (uint16_t i = 0; i < pairs; ++i) {
                const std::string entity = string(in.take<uint16_t>());
                const uint16_t descriptor = in.take<uint16_t>();
                handle(descriptor);
                // Two entries come out as ("a",1),("b",2), with the quotes added by string().
                list +=
                    (i > 0 ? "," : "") + std::string("(") + entity + "," + std::to_string(descriptor) + ")";
            }
            std::string stateList;
            for (uint16_t i = 0; i < states; ++i) {
                stateList += (i > 0 ? "," : "") + string(in.take<uint16_t>());
            }
            std::printf(
                "metadata id=%u feature=%s name=%s type=%s quantity=%s units=%s has-quantity=%u pairs=[%s] "
                "states=[%s]\n",
                id, feature.c_str(), name.c_str(), type.c_str(), quantity.c_str(), units.c_str(), hasQuantity,
                list.c_str(), stateList.c_str());
            return;
        }
        case 4: {
            // 8 for the timestamp, 4 each for duration, container ID and value, and 2 each for the
            // name and handle indices.
            if (size != 24) {
                throw Fault{"a sample record has payload size " + std::to_string(size)};
            }
            const auto timestamp = in.take<uint64_t>();
            const auto duration = in.take<float>();
            const auto id = in.take<uint32_t>();
            const std::string name = string(in.take<uint16_t>());
            const uint16_t descriptor = in.take<uint16_t>();
            handle(descriptor);
            const auto value = in.take<float>();
            // Kinds ascend within a file, so the description must stand earlier in this file or in
            // a file given before it.
            if (m_containers.count(id) == 0) {
                throw Fault{"container " + std::to_string(id) + " has no metadata record before its sample"};
            }
            // Nine significant digits are enough to tell any two float values apart, so the
            // printed value identifies the stored one.
            std::printf("sample t=%llu duration=%g id=%u name=%s handle=%u value=%.9g\n",
                        static_cast<unsigned long long>(timestamp), duration, id, name.c_str(), descriptor,
                        value);
            return;
        }
        default:
            throw Fault{"record kind " + std::to_string(kind) + " is unknown"};
    }
}

int Checker::dump(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "pvbin-dump: %s: cannot be read\n", path.c_str());
        return 2;
    }
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    std::printf("file %s (%zu bytes)\n", path.c_str(), bytes.size());
    std::size_t at = 0;
    // Below every kind, so the first record may be of any kind.
    int lastKind = -1;
    int systems = 0;
    std::size_t records = 0;
    try {
        while (at < bytes.size()) {
            if (bytes.size() - at < 3) {
                throw Fault{"the file ends inside a record header"};
            }
            // A frame starts with a 16-bit size, low byte first, then the kind. Bytes 0x2c 0x01
            // give 300, which does not count the three header bytes.
            const std::size_t size = bytes[at] | (bytes[at + 1] << 8);
            const uint8_t kind = bytes[at + 2];
            // The check above ensured three bytes, so this subtraction cannot wrap.
            if (bytes.size() - at - 3 < size) {
                throw Fault{"the record's payload of " + std::to_string(size) + " bytes runs past the end"};
            }
            // Equal kinds may follow each other; only a step down is a fault.
            if (kind < lastKind) {
                throw Fault{"a record of kind " + std::to_string(kind) + " follows one of kind " +
                            std::to_string(lastKind)};
            }
            lastKind = kind;
            if (kind == 1 && ++systems > 1) {
                throw Fault{"a second system record"};
            }
            Reader in(bytes, at + 3, at + 3 + size);
            record(kind, in, size);
            // Moves on only after the record has passed, so in the handler below at still names
            // the start of the faulty record's header.
            at += 3 + size;
            ++records;
        }
        // A second system record has already faulted above, so only a count of zero gets here. An
        // empty file ends up here too, as the loop never runs.
        if (systems != 1) {
            throw Fault{"the file has no system record"};
        }
    } catch (const Fault& fault) {
        std::fprintf(stderr, "pvbin-dump: %s: %s at byte %zu\n", path.c_str(), fault.text.c_str(), at);
        return 1;
    }
    std::printf("%zu records\n", records);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (pwr::tools::printToolHelpWhenAsked(argc, argv, "pvbin-dump FILE.pvbin...",
                                           "Prints .pvbin files record by record and checks every frame; files of one continuous run are given in order.")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: pvbin-dump FILE.pvbin...\n");
        return 2;
    }
    // Shared by all files, because later ones may refer to strings, handles and containers that
    // earlier ones defined.
    Checker checker;
    for (int i = 1; i < argc; ++i) {
        const int result = checker.dump(argv[i]);
        // Stops at the first failure: the definitions of an unfinished file would be incomplete,
        // and later files could fault only because of that.
        if (result != 0) {
            return result;
        }
    }
    return 0;
}
