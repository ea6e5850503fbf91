/*
 * Builds TopTree forests from record text, from single nodes and from stored bytes, and checks
 * their shape, numbering, node indexes and warnings. Most tests turn the forest into one line of
 * text with render(), so a single comparison covers names, order of children, unique ids and core
 * values. Unique ids count from 0 over the whole forest, a parent before its children, so a node
 * added in the middle changes the ids after it. Tests of stored trees write to a Serializer and
 * read through a second one made from its buffer; storedTree() does the same for bytes that a tree
 * would not write itself.
 */
#include "framework/top_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/serializer.h"
#include "support/test_support.h"

namespace {

using pwr::TNode;
using pwr::TNodeCore;
using pwr::TopTree;
using pwr::test::ScopedEnvironment;

// The forest as text: name, [unique id], =core value for core nodes, {children}.
void render(const TNode& node, std::ostringstream& os) {
    // Writes the node before its children, the same order in which unique ids are given, so the
    // numbers in an expected text rise from left to right.
    os << node.getName() << "[" << node.getUniqueID() << "]";
    // A core node made by addNode is a plain TNode without a value, so it shows no "=" part; this
    // tells it apart from a core whose value is 0.
    if (const auto* core = dynamic_cast<const TNodeCore*>(&node)) {
        // The cast to unsigned shows a value of -1 as 0xffffffff. The stream goes back to decimal
        // afterwards, or the ids that follow would come out in hex.
        os << "=0x" << std::hex << static_cast<uint32_t>(core->getCoreModelIDAndType()) << std::dec;
    }
    bool first = true;
    for (const TNode* child : node) {
        // The brace opens with the first child, so a node without children prints no empty pair.
        os << (first ? "{" : ",");
        render(*child, os);
        first = false;
    }
    if (!first) {
        os << "}";
    }
}

// Renders package by package, with ';' after each, so an empty tree gives an empty text.
std::string render(const TopTree& tree) {
    std::vector<const TNode*> packages;
    tree.getAllPackages(packages);
    std::ostringstream os;
    for (const TNode* package : packages) {
        render(*package, os);
        os << ";";
    }
    return os.str();
}

std::vector<int> ids(const std::vector<const TNode*>& nodes) {
    std::vector<int> out;
    for (const TNode* node : nodes) {
        out.push_back(node->getID());
    }
    return out;
}

// A stored tree made by hand: the package count and then int32 fields.
pwr::Serializer storedTree(uint16_t count, const std::vector<int32_t>& fields) {
    // The count is 16 bits wide and the fields are 32, as the reader expects them. No end markers
    // are added: a case that needs -1 lists it.
    pwr::Serializer w;
    w.write_to(&count, sizeof(count));
    for (int32_t field : fields) {
        w.write_to(&field, sizeof(field));
    }
    return pwr::Serializer(w.get_buffer());
}

TEST(TopTreeTest, TwoThreadsOfOneCore) {
    TopTree tree;
    // A record is six numbers: thread, package, core, core value, die and module, with -1 for no
    // die or no module. These two records differ in the thread alone, so they share one core.
    tree.buildTopology("0 0 0 0x20 -1 -1 1 0 0 0x20 -1 -1", 0);
    EXPECT_EQ(render(tree), "Package_0[0]{Core_0[1]=0x20{Thread_0[2],Thread_1[3]}};");
    EXPECT_EQ(tree.getNumPackages(), 1u);
    EXPECT_EQ(tree.getNumCores(), 1u);
    EXPECT_EQ(tree.getNumThreads(), 2u);
    EXPECT_EQ(tree.getNumModules(), 0u);
}

TEST(TopTreeTest, ThreadsComeOutCoreByCore) {
    TopTree tree;
    std::string records;
    for (int t = 0; t < 8; ++t) {
        // Thread t goes to core t % 4, so threads 1 and 5 share core 1.
        records += std::to_string(t) + " 0 " + std::to_string(t % 4) + " 0 -1 -1 ";
    }
    tree.buildTopology(records, 0);
    std::vector<const TNode*> threads;
    tree.getAllThreads(threads);
    // The order follows the tree and not the records: both threads of core 0 (0 and 4) come before
    // those of core 1. Index 3 is therefore thread 5.
    EXPECT_EQ(ids(threads), (std::vector<int>{0, 4, 1, 5, 2, 6, 3, 7}));
    EXPECT_EQ(threads[3]->getFullyQualifiedName(), "Package_0/Core_1/Thread_5");
}

TEST(TopTreeTest, CoresPerModuleDropsTheDieAndWarnsOnce) {
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    TopTree tree;
    // Each record names die 1 while the second argument asks for 2 cores per module. The module
    // wins and is the core id divided by 2, so cores 0 to 3 fall into modules 0, 0, 1, 1 and no
    // die node is made.
    tree.buildTopology("0 0 0 0 1 -1 1 0 1 0 1 -1 2 0 2 0 1 -1 3 0 3 0 1 -1", 2);
    // Has the same conflict in another tree, to show that the warning is not repeated per tree.
    TopTree again;
    again.buildTopology("0 0 0 0 1 -1", 2);
    // Flushed before the log text is read, so that the search below sees what has been logged so
    // far.
    env.env().getDebugLogger()->flush();
    std::vector<const TNode*> cores;
    tree.getAllCores(cores);
    ASSERT_EQ(cores.size(), 4u);
    const int expectedModules[] = {0, 0, 1, 1};
    for (size_t i = 0; i < cores.size(); ++i) {
        ASSERT_NE(cores[i]->getParent(), nullptr);
        EXPECT_EQ(cores[i]->getParent()->getType(), pwr::TOP_NODE_MODULE);
        EXPECT_EQ(cores[i]->getParent()->getID(), expectedModules[i]) << "core " << i;
    }
    EXPECT_EQ(tree.getNumDies(), 0u);
    const std::string warning =
        "Topology has both a module AND a die ID -- choosing to report module ID only\n";
    const std::string& log = env.debug().text();
    // The warning comes once per process, so this test has to be the first one in its process to
    // cause it; a new test with both a die and a module must keep that in mind.
    const size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "logged once per process";
}

TEST(TopTreeTest, NamesAndLevels) {
    TopTree tree;
    // Both threads name core 3, but one record has no die and the other has die 1. A core belongs
    // to its parent, so this makes two core nodes: one directly below the package and one below
    // the die.
    tree.buildTopology("6 0 3 0 -1 -1 7 0 3 0 1 -1", 0);
    std::vector<const TNode*> nodes;
    tree.getAllDies(nodes);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->getName(), "Die_1");
    nodes.clear();
    tree.getAllThreads(nodes);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->getFullyQualifiedName(), "Package_0/Core_3/Thread_6") << "core without module or die";
    EXPECT_EQ(nodes[1]->getFullyQualifiedName(), "Package_0/Die_1/Core_3/Thread_7");
    EXPECT_EQ(tree.getNumModules(), 0u);
}

TEST(TopTreeTest, IncompleteRecordIgnoredAndRepeatsAddNothing) {
    TopTree tree;
    // The lone 9 begins a second record that never gets its other five numbers, so it adds
    // nothing.
    tree.buildTopology("0 0 0 0x10 -1 -1 9", 0);
    // Repeats the ids with another core value; the first value, 0x10, stays.
    tree.buildTopology("0 0 0 0x99 -1 -1", 0);
    EXPECT_EQ(render(tree), "Package_0[0]{Core_0[1]=0x10{Thread_0[2]}};");
}

// Ids above 32767 would collide in the index keys; negative ids cannot be stored.
TEST(TopTreeTest, RecordsWithIdsOutOfRangeAreSkipped) {
    struct Case {
        const char* record;
        bool kept;
    };
    // 32767 is the highest id kept, for thread, package, core and module alike. An id of -1 is
    // accepted for die and module, where it means none, but not for thread, package or core.
    const Case cases[] = {
        {"32767 32767 32767 0 -1 32767", true},
        {"32768 0 0 0 -1 -1", false},
        {"1 0 65536 0 -1 -1", false},  // would share core 0's key
        {"1 -1 0 0 -1 -1", false},
        {"-1 0 0 0 -1 -1", false},
        {"1 0 0 0 40000 -1", false},
        {"1 0 0 0 -1 32768", false},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        TopTree tree;
        // A good record goes first, so a skipped one leaves exactly one thread; a count of 0 would
        // mean that the good record was lost as well.
        tree.buildTopology(std::string("0 0 0 0 -1 -1 ") + c.record, 0);
        EXPECT_EQ(tree.getNumThreads(), c.kept ? 2u : 1u) << c.record;
        EXPECT_EQ(env.debug().text().find("WARNING: skipping topology record") != std::string::npos, !c.kept)
            << c.record;
    }
}

TEST(TopTreeTest, AddNodeBuildsAndRenumbers) {
    TopTree tree;
    // The arguments are thread, core, module and package, a different order from that of a record.
    EXPECT_TRUE(tree.addNode(5, 2, -1, 0));
    EXPECT_EQ(render(tree), "Package_0[0]{Core_2[1]{Thread_5[2]}};") << "plain core node, numbered";
    EXPECT_FALSE(tree.addNode(5, -2, 1, 0));
    EXPECT_FALSE(tree.addNode(-1, 2, 1, 0));
    EXPECT_FALSE(tree.addNode(5, 2, -2, 0)) << "only -1 means no module";
    EXPECT_FALSE(tree.addNode(40000, 2, -1, 0));
    // The same ids under another package are other nodes.
    EXPECT_TRUE(tree.addNode(5, 2, -1, 1));
    // Core 2 is already below package 0, but this one is in module 0 and so becomes a second node.
    // It sorts before the old one, which moves from id 1 to 4, and package 1 moves on to 6.
    EXPECT_TRUE(tree.addNode(4, 2, 0, 0));
    // Children in ascending id: the module (0) before the core (2) hung directly below.
    EXPECT_EQ(render(tree),
              "Package_0[0]{Module_0[1]{Core_2[2]{Thread_4[3]}},Core_2[4]{Thread_5[5]}};"
              "Package_1[6]{Core_2[7]{Thread_5[8]}};");
    // Three threads for three accepted calls: the refused ones left nothing behind.
    EXPECT_EQ(tree.getNumThreads(), 3u);
}

TEST(TopTreeTest, CopiesAreDeepAndOutliveTheirSource) {
    auto source = std::make_unique<TopTree>();
    source->buildTopology("0 0 0 0x20 -1 0 1 0 1 0x40 -1 0", 0);
    source->buildHGSMapping("0 1");
    const std::string expected = render(*source);
    TopTree copy(*source);
    TopTree assigned;
    // Gives the target a package of its own, so the comparison below fails if assignment adds to
    // the old content instead of replacing it.
    assigned.addNode(3, 3, -1, 3);
    assigned = *source;
    // Deletes the source before the copies are read; a copy that shared nodes with it would now
    // point to freed memory.
    source.reset();
    EXPECT_EQ(render(copy), expected);
    EXPECT_EQ(render(assigned), expected);
    EXPECT_EQ(copy.getHGSMapping().at(0), 1);
    // A change to one copy must not show in the other, so this tree has 3 threads while the
    // assigned one keeps 2.
    copy.addNode(2, 2, 0, 0);
    EXPECT_EQ(copy.getNumThreads(), 3u);
    EXPECT_EQ(assigned.getNumThreads(), 2u);
    TopTree moved(std::move(assigned));
    EXPECT_EQ(render(moved), expected);
    // The move takes the nodes along and leaves the old tree empty but still usable for a count.
    EXPECT_EQ(assigned.getNumThreads(), 0u);
}

TEST(TopTreeTest, SerializedTreeReadsBackEqual) {
    TopTree tree;
    tree.buildTopology(
        "0 0 0 0x20000001 -1 0 1 0 0 0x20000001 -1 0 2 0 8 0x40000001 -1 1 "
        "3 1 0 0x20000001 1 -1",
        0);
    tree.addNode(9, 4, 1, 0);  // a plain core node: stored with the value -1
    pwr::Serializer w;
    tree.serializeTree(w);
    // Both forms go into one buffer, one after the other, and are read back in the same order. The
    // first read must therefore stop exactly at its own end, or the second would start in the
    // wrong place.
    tree.serializeTreeDeprecated(w);
    pwr::Serializer r(w.get_buffer());
    TopTree current;
    ASSERT_EQ(current.deserializeTree(r), 0);
    // Core 4 was a plain node and comes back as a core with a value, shown as 0xffffffff. It also
    // sorts before core 8 in module 1, although it was added last.
    EXPECT_EQ(render(current),
              std::string("Package_0[0]{Module_0[1]{Core_0[2]=0x20000001{Thread_0[3],Thread_1[4]}},"
                          "Module_1[5]{Core_4[6]=0xffffffff{Thread_9[7]},Core_8[8]=0x40000001{"
                          "Thread_2[9]}}};Package_1[10]{Die_1[11]{Core_0[12]=0x20000001{"
                          "Thread_3[13]}}};"));
    TopTree deprecated;
    // The deprecated form carries no core values, so the same tree comes back with plain core
    // nodes and no "=" parts.
    ASSERT_EQ(deprecated.deserializeTreeDeprecated(r), 0);
    EXPECT_EQ(render(deprecated),
              "Package_0[0]{Module_0[1]{Core_0[2]{Thread_0[3],Thread_1[4]}},Module_1[5]{Core_4[6]{"
              "Thread_9[7]},Core_8[8]{Thread_2[9]}}};Package_1[10]{Die_1[11]{Core_0[12]{Thread_"
              "3[13]}}};");
    EXPECT_EQ(deprecated.getNumCores(), 4u);
}

// True when the node indexes hold exactly the nodes reached from the packages.
bool indexesMatchTheTree(const TopTree& tree) {
    // Walks down from the packages with a stack of its own; the order of the visit does not
    // matter, because both lists are sorted before they are compared.
    std::vector<std::string> reached;
    std::vector<const TNode*> pending;
    tree.getAllPackages(pending);
    while (!pending.empty()) {
        const TNode* node = pending.back();
        pending.pop_back();
        reached.push_back(node->getFullyQualifiedName());
        pending.insert(pending.end(), node->begin(), node->end());
    }
    std::vector<std::string> indexed;
    for (int type = 0; type < pwr::kNumTopNodeTypes; ++type) {
        std::vector<const TNode*> nodes;
        tree.getAllNodesOfType(nodes, static_cast<pwr::top_node_type>(type));
        for (const TNode* node : nodes) {
            // Full names tell apart nodes with equal ids below different parents. Lists rather
            // than sets are compared, so a node indexed twice shows up as a difference.
            indexed.push_back(node->getFullyQualifiedName());
        }
    }
    std::sort(reached.begin(), reached.end());
    std::sort(indexed.begin(), indexed.end());
    return reached == indexed;
}

// A stored tree that ends early or is damaged keeps what was read whole before that point;
// only a damaged node makes the read fail (with a warning). A node stored twice replaces
// the first.
TEST(TopTreeTest, StoredTreesKeepWhatWasReadWhole) {
    struct Case {
        const char* name;
        uint16_t count;
        std::vector<int32_t> fields;  // id, type[, core value], children..., -1
        int result;
        const char* added;  // the packages read, before the tree's own package 5
    };
    // Types in the fields are 1 package, 2 module, 3 core, 4 thread and 6 die; a core has its
    // value after the type, and -1 ends a list of children. For example, {0, 1, 0, 3, 0x20, 1, 4,
    // 2} is package 0, core 0 with value 0x20, thread 1, and an id 2 whose type is cut off, so
    // that node is dropped. A core cut before its value keeps 0xffffffff.
    const Case cases[] = {
        {"node type above 7", 1, {0, 1, 1, 8, -1, -1}, -1, "Package_0[0];"},
        {"negative type", 1, {0, -3, -1}, -1, ""},
        {"id above 32767", 1, {0, 1, 32768, 4, -1, -1}, -1, "Package_0[0];"},
        {"negative id other than the end marker", 1, {-7, 1, -1}, -1, ""},
        {"five levels",
         1,
         {0, 1, 0, 2, 0, 6, 0, 3, 7, 0, 4, -1, -1, -1, -1, -1},
         -1,
         "Package_0[0]{Module_0[1]{Die_0[2]{Core_0[3]=0x7}}};"},
        {"a package below a package", 1, {0, 1, 1, 1, -1, -1}, -1, "Package_0[0];"},
        {"count of two holding one package", 2, {0, 1, -1}, 0, "Package_0[0];"},
        {"cut after a core's type", 1, {0, 1, 0, 3}, 0, "Package_0[0]{Core_0[1]=0xffffffff};"},
        {"cut inside a thread",
         1,
         {0, 1, 0, 3, 0x20, 1, 4, 2},
         0,
         "Package_0[0]{Core_0[1]=0x20{Thread_1[2]}};"},
        {"no end marker", 1, {0, 1}, 0, "Package_0[0];"},
        {"a package stored twice",
         2,
         {0, 1, 0, 3, 5, -1, -1, 0, 1, 1, 3, 6, -1, -1},
         0,
         "Package_0[0]{Core_1[1]=0x6};"},
        {"a core stored twice",
         1,
         {0, 1, 1, 3, 5, 0, 4, -1, -1, 1, 3, 6, 3, 4, -1, -1, -1},
         0,
         "Package_0[0]{Core_1[1]=0x6{Thread_3[2]}};"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
        TopTree tree;
        // The tree holds package 5 before the read, to show that even a failed read leaves
        // existing nodes in place.
        tree.buildTopology("0 5 0 0 -1 -1", 0);
        pwr::Serializer r = storedTree(c.count, c.fields);
        EXPECT_EQ(tree.deserializeTree(r), c.result) << c.name;
        const std::string added = c.added;
        // Each rendered node has one '[', so this is the number of nodes before package 5 and thus
        // its unique id. With two nodes added, package 5 gets 2, its core 3 and its thread 4.
        const int first = static_cast<int>(std::count(added.begin(), added.end(), '['));
        const std::string own = "Package_5[" + std::to_string(first) + "]{Core_0[" +
                                std::to_string(first + 1) + "]=0x0{Thread_0[" + std::to_string(first + 2) +
                                "]}};";
        EXPECT_EQ(render(tree), added + own) << c.name;
        // A node that was refused or replaced must be gone from the indexes as well, or they would
        // still lead to it.
        EXPECT_TRUE(indexesMatchTheTree(tree)) << c.name;
        // Data that merely ends early is read without this warning; it belongs to the cases that
        // return -1.
        EXPECT_EQ(env.debug().text().find("WARNING: CPU topology holds an invalid node") != std::string::npos,
                  c.result != 0)
            << c.name;
    }
}

TEST(TopTreeTest, DeepNestingIsRefusedWithoutRecursingFurther) {
    std::vector<int32_t> fields;
    // Writes package 0 and then 199,999 modules, each inside the one before, with no end marker. A
    // reader that went down a level for each could run out of stack.
    for (int i = 0; i < 200000; ++i) {
        fields.push_back(0);
        fields.push_back(i == 0 ? 1 : 2);
    }
    pwr::Serializer r = storedTree(1, fields);
    TopTree tree;
    EXPECT_EQ(tree.deserializeTree(r), -1);
    EXPECT_EQ(tree.getNumPackages(), 1u);
    // The package and three modules fill the four levels allowed; the fourth module would be the
    // fifth level and makes the read fail.
    EXPECT_EQ(tree.getNumModules(), 3u) << "the levels above the fifth are kept";
}

TEST(TopTreeTest, ReadingAddsToTheTree) {
    TopTree stored;
    stored.buildTopology("0 1 0 0 -1 -1 1 0 0 0 -1 -1", 0);
    pwr::Serializer w;
    stored.serializeTree(w);
    pwr::Serializer r(w.get_buffer());
    TopTree tree;
    // Package 0 is in both trees. It is kept and gains core 0 from the stored tree beside its own
    // core 1, unlike a package that occurs twice within one stored tree, where the second replaces
    // the first.
    tree.buildTopology("2 0 1 0 -1 -1", 0);
    ASSERT_EQ(tree.deserializeTree(r), 0);
    EXPECT_EQ(render(tree),
              "Package_0[0]{Core_0[1]=0x0{Thread_1[2]},Core_1[3]=0x0{Thread_2[4]}};"
              "Package_1[5]{Core_0[6]=0x0{Thread_0[7]}};");
}

TEST(TopTreeTest, HGSMapping) {
    TopTree tree;
    // Numbers are taken in pairs, 0 to 3 and 1 to 2; the last 2 has no partner and is dropped.
    tree.buildHGSMapping("0 3 1 2 2");
    // A second call adds to the mapping and overwrites known keys, so 1 now maps to 5. Hex numbers
    // are accepted beside decimal ones.
    tree.buildHGSMapping("0x10 0x20 1 5");
    const std::map<uint16_t, uint16_t> expected = {{0, 3}, {1, 5}, {0x10, 0x20}};
    EXPECT_EQ(tree.getHGSMapping(), expected);

    pwr::Serializer w;
    ASSERT_TRUE(tree.serializeHGS(w));
    const std::vector<uint8_t> bytes = w.get_buffer();
    // A count of 2 bytes, then 4 bytes for each of the three pairs: 14 in all.
    EXPECT_EQ(bytes.size(), 2u + 3 * 4);
    pwr::Serializer r(bytes);
    TopTree back;
    ASSERT_EQ(back.deserializeHGS(r), 0);
    EXPECT_EQ(back.getHGSMapping(), expected);

    // Cut inside the last pair: the whole pairs are kept, quietly.
    ScopedEnvironment env(PW_LOG_LEVEL_WARNING);
    // Of the 13 bytes left, 10 hold the count and two whole pairs. The third pair, 0x10 to 0x20,
    // has 3 of its 4 bytes and is lost.
    pwr::Serializer cut(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
    TopTree partial;
    EXPECT_EQ(partial.deserializeHGS(cut), 0);
    EXPECT_EQ(partial.getHGSMapping(), (std::map<uint16_t, uint16_t>{{0, 3}, {1, 5}}));
    EXPECT_EQ(env.debug().text(), "");
}

TEST(TopTreeTest, DumpPackagesAtDebug) {
    ScopedEnvironment env(PW_LOG_LEVEL_DEBUG);
    TopTree tree;
    tree.buildTopology("1 0 2 0 -1 -1", 0);
    // Building the tree logs it at debug level by itself. A line is the node's id, its unique id
    // in brackets and its type, indented by one space per level.
    EXPECT_NE(env.debug().text().find("0 [0] (Package)\n 2 [1] (Core)\n  1 [2] (Thread)\n"),
              std::string::npos)
        << env.debug().text();
}

}  // namespace
