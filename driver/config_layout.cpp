// The configuration blob: its walk into sections and descriptors, checked against the
// received length, and the register reads of one trigger bit.
#include <cstring>

#include "pvtracedrv.h"

namespace pvtrace {

namespace {

// Checks a configuration blob, turns it into section and descriptor tables, and reads the
// registers those tables name when a trigger fires. CreateConfigBlock copies an image, made of a
// 4-byte divisor and then the blob, and BuildConfigLayout walks the blob twice: once to check and
// count, once to fill tables of that size. CollectRegisters later writes its words without a
// bounds check, relying on the limits the walk enforced. PCI and message bus reads go through the
// same port pair and so share one lock.
template <typename T>
T ReadAt(const uint8_t* bytes, uint32_t offset) {
    T value;
    // Names of varying length put later sections at any alignment, so values are copied out
    // bytewise and not read through a cast pointer.
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// Words a readable descriptor appends (MSR 2, MMIO, PCI and message bus 1), or 0.
uint32_t WordsOf(uint16_t kind) {
    // These numbers must match what CollectRegisters stores per kind, because the size limits in
    // Walk are computed from them.
    switch (kind) {
        case KindMsr:
            return 2;
        case KindMmio:
        case KindPci:
        case KindMessageBus:
            return 1;
        default:
            return 0;
    }
}

// The kinds a read refuses, each counted in a slot of its own.
constexpr const char* kUnsupportedNames[] = {"MAILBOX", "TELEM", "NIVMOR", "PCH-MAILBOX", "other"};
constexpr uint32_t kUnsupportedSlots = sizeof(kUnsupportedNames) / sizeof(kUnsupportedNames[0]);

// The result indexes kUnsupportedNames, so the order of the cases and of the names must stay the
// same.
uint32_t UnsupportedSlot(uint16_t kind) {
    switch (kind) {
        case KindMailbox:
            return 0;
        case KindTelem:
            return 1;
        case KindNivmor:
            return 2;
        case KindPchMailbox:
            return 3;
        default:
            return 4;
    }
}

// The first read of a trigger bit that meets descriptors it cannot read logs them, one line
// per kind with their number; later reads of that bit refuse the same descriptors silently.
void LogRefusalsOnce(const CONFIG_BLOCK* block, uint64_t triggerBit, const uint32_t* refused) {
    uint32_t any = 0;
    for (uint32_t slot = 0; slot < kUnsupportedSlots; ++slot) {
        any += refused[slot];
    }
    if (any == 0) {
        return;
    }
    const uint32_t bit = static_cast<uint32_t>(triggerBit);
    // The fetch-or returns the mask from before, so of several simultaneous readers just one finds
    // the bit clear and logs.
    if ((__atomic_fetch_or(&block->RefusalsLogged, bit, __ATOMIC_ACQ_REL) & bit) != 0) {
        return;
    }
    for (uint32_t slot = 0; slot < kUnsupportedSlots; ++slot) {
        if (refused[slot] != 0) {
            DbgPrintEx(77, DPFLTR_INFO_LEVEL,
                       "## pvtracedrv ## collection type %s not supported: %u descriptor(s) skipped at every read"
                       " of trigger mask 0x%x (logged once).\n",
                       kUnsupportedNames[slot], refused[slot], bit);
        }
    }
}

// One walk of the blob: counts only (out null) or filling the layout.
NTSTATUS Walk(const uint8_t* blob, uint32_t bytes, CONFIG_LAYOUT* out, uint32_t* sections, uint32_t* descriptors) {
    if (blob == nullptr || bytes < kBlobHeadBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t sectionCount = ReadAt<uint16_t>(blob, 0);
    uint32_t offset = kBlobHeadBytes;
    uint32_t descriptorTotal = 0;
    uint32_t words[4] = {};           // per trigger bit 1..3
    uint32_t places[4] = {};          // the same, with a place for every descriptor
    uint32_t snapshotRegisters = 0;   // registers read with trigger bit 1
    for (uint32_t s = 0; s < sectionCount; ++s) {
        // offset never exceeds bytes here: it starts at the head size checked above and then moves
        // to a namesEnd already checked against bytes. The subtraction therefore cannot wrap.
        if (bytes - offset < kSectionHeadBytes) {
            return STATUS_INVALID_PARAMETER;
        }
        const uint8_t* head = blob + offset;
        const uint32_t count = ReadAt<uint16_t>(head, 24);
        // Comparing with the room left keeps descriptorTotal at or below kMaxBlobDescriptors,
        // which also keeps the word sums below small.
        if (count > kMaxBlobDescriptors - descriptorTotal) {
            return STATUS_INVALID_PARAMETER;  // more descriptors than the driver can act on
        }
        const uint64_t descriptorBytes = static_cast<uint64_t>(kDescriptorBytes) * count;
        // The 4 extra bytes are the length field of the name area, which is read next and must lie
        // inside the blob even when count is 0.
        if (bytes - offset - kSectionHeadBytes < descriptorBytes + 4) {
            return STATUS_INVALID_PARAMETER;
        }
        const uint32_t namesAt = offset + kSectionHeadBytes + static_cast<uint32_t>(descriptorBytes);
        const uint32_t namesLength = ReadAt<uint32_t>(blob, namesAt);
        // The length includes its own 4 bytes. The names "ab" and "c" give 4 + 3 + 2 = 9.
        if (namesLength < 4 || namesLength > bytes - namesAt) {
            return STATUS_INVALID_PARAMETER;
        }
        // N names, each ending with its NUL within the name area.
        const uint32_t namesEnd = namesAt + namesLength;
        uint32_t name = namesAt + 4;
        const uint64_t mask = ReadAt<uint64_t>(head, 0);
        uint32_t sectionWords = 0;
        uint32_t sectionRegisters = 0;
        for (uint32_t d = 0; d < count; ++d) {
            // After a name whose NUL is the last byte of the area, name equals namesEnd; a further
            // descriptor then has no name and the blob is refused.
            const void* nul = name < namesEnd ? std::memchr(blob + name, 0, namesEnd - name) : nullptr;
            if (nul == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            const uint32_t descriptorAt = offset + kSectionHeadBytes + d * kDescriptorBytes;
            const uint16_t kind = ReadAt<uint16_t>(blob, descriptorAt);
            sectionWords += WordsOf(kind);
            sectionRegisters += WordsOf(kind) != 0 ? 1 : 0;
            // Second walk only: the tables were sized from the counts of the first one.
            if (out != nullptr) {
                DESCRIPTOR_INFO& info = out->Descriptors[descriptorTotal];
                std::memset(&info, 0, sizeof(info));
                info.Offset = descriptorAt;
                info.Kind = kind;
                info.MapBytes = ReadAt<uint16_t>(blob, descriptorAt + 4);
                // The name is not copied, so the blob must live as long as the layout.
                info.Name = reinterpret_cast<const char*>(blob + name);
                // Only physical addresses and their number are noted here. Mapped stays zero from
                // the memset until it is filled elsewhere, and an MMIO read gives all ones until
                // then.
                if (kind == KindMmio) {
                    info.Physical[0] = ReadAt<uint64_t>(blob, descriptorAt + 10);
                    info.MapCount = 1;
                } else if (kind == KindPchMailbox) {
                    for (uint32_t i = 0; i < 3; ++i) {
                        info.Physical[i] = ReadAt<uint64_t>(blob, descriptorAt + 6 + 8 * i);
                    }
                    info.MapCount = 3;
                } else if (kind == KindMailbox && ReadAt<uint16_t>(blob, descriptorAt + 40) == 0) {
                    info.Physical[0] = ReadAt<uint64_t>(blob, descriptorAt + 6);
                    info.Physical[1] = ReadAt<uint64_t>(blob, descriptorAt + 14);
                    info.MapCount = 2;
                }
            }
            name = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - blob) + 1;
            ++descriptorTotal;
        }
        // Every descriptor a read meets takes a place, also one that is refused at each read.
        const uint32_t sectionPlaces = sectionWords + (count - sectionRegisters);
        // For one MSR, one MMIO and one mailbox descriptor, sectionWords is 3 and sectionRegisters
        // is 2, so sectionPlaces is 3 + (3 - 2) = 4. A mask of 0x6 adds this, plus the record
        // header, to bits 1 and 2.
        for (uint32_t bit = 1; bit <= 3; ++bit) {
            if (((mask >> bit) & 1) != 0 && sectionPlaces != 0) {
                places[bit] += kRecordHeaderWords + sectionPlaces;
            }
        }
        // A section without readable descriptors adds no header either, just as CollectRegisters
        // emits no record for it.
        if (sectionWords != 0) {
            for (uint32_t bit = 1; bit <= 3; ++bit) {
                if ((mask >> bit) & 1) {
                    words[bit] += kRecordHeaderWords + sectionWords;
                }
            }
            // This counts registers and not words: an MSR adds 1 here although it fills 2 words.
            if ((mask & kTriggerSnapshot) != 0) {
                snapshotRegisters += sectionRegisters;
            }
        }
        if (out != nullptr) {
            SECTION_INFO& info = out->Sections[s];
            info.TriggerMask = mask;
            info.PluginId = ReadAt<uint16_t>(head, 18);
            info.MetricId = ReadAt<uint16_t>(head, 20);
            info.MessageId = ReadAt<uint16_t>(head, 22);
            info.DescriptorCount = static_cast<uint16_t>(count);
            // descriptorTotal has already moved past this section. With 3 descriptors before it
            // and 2 of its own, the first is 5 - 2 = 3.
            info.FirstDescriptor = descriptorTotal - count;
        }
        offset = namesEnd;
    }
    if (offset != bytes) {
        return STATUS_INVALID_PARAMETER;  // bytes after the last section
    }
    for (uint32_t bit = 1; bit <= 3; ++bit) {
        // This is the limit that lets CollectRegisters store without checking its buffer.
        if (words[bit] > kSampleWords || places[bit] > kSampleWords) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Bit 1 has a tighter word limit of its own, besides the limit on its registers.
    if (words[1] > kEntryValueWords || snapshotRegisters > kMaxSubsystems) {
        return STATUS_INVALID_PARAMETER;
    }
    *sections = sectionCount;
    *descriptors = descriptorTotal;
    return STATUS_SUCCESS;
}

// Port 0xCF8 selects the configuration register and 0xCFC transfers its data. The lock keeps
// another user of PortLock from changing the selection between the two accesses.
uint32_t ReadPciDword(uint32_t address) {
    KeAcquireSpinLock(&g_Trace.PortLock);
    WRITE_PORT_ULONG(0xCF8, address);
    const uint32_t value = READ_PORT_ULONG(0xCFC);
    KeReleaseSpinLock(&g_Trace.PortLock);
    return value;
}

// Sends the command through the register at offset 0xD0 and fetches the answer at 0xD4. All four
// port accesses stay under one hold of the lock, or another caller's command could replace the
// answer. Without a base address no port is touched and the result is 0.
uint32_t ReadMessageBus(uint32_t command) {
    if (g_Trace.MessageBusBase == 0) {
        return 0;
    }
    KeAcquireSpinLock(&g_Trace.PortLock);
    WRITE_PORT_ULONG(0xCF8, g_Trace.MessageBusBase + 0xD0);
    WRITE_PORT_ULONG(0xCFC, command);
    WRITE_PORT_ULONG(0xCF8, g_Trace.MessageBusBase + 0xD4);
    const uint32_t value = READ_PORT_ULONG(0xCFC);
    KeReleaseSpinLock(&g_Trace.PortLock);
    return value;
}

}  // namespace

// The blob must not change between the two walks, since the second fills tables sized by the
// first. A blob that fails the first walk leaves the layout zeroed with nothing allocated.
NTSTATUS BuildConfigLayout(const uint8_t* blob, uint32_t bytes, CONFIG_LAYOUT* layout) {
    std::memset(layout, 0, sizeof(*layout));
    uint32_t sections = 0;
    uint32_t descriptors = 0;
    NTSTATUS status = Walk(blob, bytes, nullptr, &sections, &descriptors);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The spare element keeps the request above zero bytes for a blob without sections.
    layout->Sections = static_cast<SECTION_INFO*>(
        ExAllocatePoolWithTag(PoolType::NonPaged, sizeof(SECTION_INFO) * (sections + 1), kLayoutTag));
    layout->Descriptors = static_cast<DESCRIPTOR_INFO*>(
        ExAllocatePoolWithTag(PoolType::NonPaged, sizeof(DESCRIPTOR_INFO) * (descriptors + 1), kLayoutTag));
    if (layout->Sections == nullptr || layout->Descriptors == nullptr) {
        FreeConfigLayout(layout);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = Walk(blob, bytes, layout, &sections, &descriptors);
    layout->SectionCount = sections;
    layout->DescriptorCount = descriptors;
    return status;
}

// The Mapped pointers go away with the descriptor table, so anything that still needs them has to
// run before this. Zeroing leaves no stale pointers or counts behind.
void FreeConfigLayout(CONFIG_LAYOUT* layout) {
    ExFreePoolWithTag(layout->Sections, kLayoutTag);
    ExFreePoolWithTag(layout->Descriptors, kLayoutTag);
    std::memset(layout, 0, sizeof(*layout));
}

float BlockDivisor(const CONFIG_BLOCK* block) {
    float divisor;
    std::memcpy(&divisor, block->Image, sizeof(divisor));
    return divisor;
}

// Descriptor offsets count from this address, behind the divisor, and not from the start of Image.
const uint8_t* BlockBlob(const CONFIG_BLOCK* block) {
    return block->Image + 4;
}

// Header and image share one allocation, so the block keeps its own copy and the names in its
// layout stay valid until the block is freed.
CONFIG_BLOCK* CreateConfigBlock(const uint8_t* image, uint32_t imageBytes, uint32_t tag, NTSTATUS* status) {
    if (imageBytes < 4) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    auto* block = static_cast<CONFIG_BLOCK*>(
        ExAllocatePoolWithTag(PoolType::NonPaged, sizeof(CONFIG_BLOCK) + imageBytes, tag));
    if (block == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    // This also clears RefusalsLogged, so each new block logs its refusals afresh.
    std::memset(block, 0, sizeof(CONFIG_BLOCK));
    // Kept because FreeConfigBlock must release the block with the tag it was allocated under.
    block->Tag = tag;
    block->BlobBytes = imageBytes - 4;
    block->Image = reinterpret_cast<uint8_t*>(block + 1);
    std::memcpy(block->Image, image, imageBytes);
    *status = BuildConfigLayout(BlockBlob(block), block->BlobBytes, &block->Layout);
    if (!NT_SUCCESS(*status)) {
        ExFreePoolWithTag(block, tag);
        return nullptr;
    }
    return block;
}

// The layout is part of the block, so its tables have to be released first. Null is accepted.
void FreeConfigBlock(CONFIG_BLOCK* block) {
    if (block != nullptr) {
        FreeConfigLayout(&block->Layout);
        ExFreePoolWithTag(block, block->Tag);
    }
}

// Stores one record per matching section, a two-word header and then the values, and returns the
// number of registers read, while wordCount receives the words used. triggerBit is a mask such as
// 0x2 for bit 1, and only bits 1 to 3 have their size limited by Walk. A null block gives 0 for
// both.
uint32_t CollectRegisters(const CONFIG_BLOCK* block, uint64_t triggerBit, uint32_t* words, uint32_t* wordCount) {
    *wordCount = 0;
    if (block == nullptr) {
        return 0;
    }
    const uint8_t* blob = BlockBlob(block);
    const CONFIG_LAYOUT& layout = block->Layout;
    uint32_t total = 0;
    uint32_t registers = 0;
    uint32_t refused[kUnsupportedSlots] = {};
    for (uint32_t s = 0; s < layout.SectionCount; ++s) {
        const SECTION_INFO& section = layout.Sections[s];
        if ((section.TriggerMask & triggerBit) == 0) {
            continue;
        }
        // The layout's check keeps every trigger bit's records within kSampleWords.
        const uint32_t headerAt = total;
        // Room for the header is left open, as its value count is known only after the reads.
        uint32_t at = total + kRecordHeaderWords;
        for (uint32_t d = 0; d < section.DescriptorCount; ++d) {
            const DESCRIPTOR_INFO& info = layout.Descriptors[section.FirstDescriptor + d];
            const uint8_t* descriptor = blob + info.Offset;
            switch (info.Kind) {
                case KindMsr: {
                    // A register the machine lacks gives all ones, so that positions hold.
                    uint64_t value = ~uint64_t{0};
                    ReadMsrGuarded(ReadAt<uint32_t>(descriptor, 6), &value);
                    words[at++] = static_cast<uint32_t>(value);
                    words[at++] = static_cast<uint32_t>(value >> 32);
                    ++registers;
                    break;
                }
                case KindMmio:
                    // An unmapped register still takes its word, so the values after it keep their
                    // positions.
                    words[at++] = info.Mapped[0] != nullptr
                                      ? READ_REGISTER_ULONG(static_cast<const volatile uint32_t*>(info.Mapped[0]))
                                      : 0xFFFFFFFFu;
                    ++registers;
                    break;
                case KindPci: {
                    // Bit 31 enables the access; bus, device, function and register follow, each
                    // masked so that it cannot spill into its neighbour. Bus 0, device 31,
                    // function 2, register 0x10 give 0x8000FA10.
                    const uint32_t address = 0x80000000u | (ReadAt<uint32_t>(descriptor, 6) & 0xFF) << 16 |
                                             (ReadAt<uint32_t>(descriptor, 10) & 0x1F) << 11 |
                                             (ReadAt<uint32_t>(descriptor, 14) & 0x7) << 8 |
                                             (ReadAt<uint32_t>(descriptor, 18) & 0xFF);
                    words[at++] = ReadPciDword(address);
                    ++registers;
                    break;
                }
                case KindMessageBus:
                    words[at++] = ReadMessageBus(ReadAt<uint32_t>(descriptor, 6));
                    ++registers;
                    break;
                default:
                    // A refused descriptor stores no word, so the next value directly follows the
                    // one before it.
                    ++refused[UnsupportedSlot(info.Kind)];
                    break;
            }
        }
        const uint32_t count = at - headerAt - kRecordHeaderWords;
        // total stays where it was, so the next section reuses the header room left open here.
        if (count == 0) {
            continue;
        }
        // Each word packs two 16-bit values, the first in the low half. Plugin 2 and metric 5 give
        // 0x00050002; message 7 with 3 value words gives 0x00030007. The count leaves out the
        // header.
        const uint32_t head[2] = {static_cast<uint32_t>(section.PluginId) | static_cast<uint32_t>(section.MetricId) << 16,
                                  static_cast<uint32_t>(section.MessageId) | count << 16};
        words[headerAt] = head[0];
        words[headerAt + 1] = head[1];
        total = at;
    }
    *wordCount = total;
    // Called after the last section, so that the logged numbers cover the whole trigger.
    LogRefusalsOnce(block, triggerBit, refused);
    return registers;
}

}  // namespace pvtrace
