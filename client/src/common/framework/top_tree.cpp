/*
 * Keeps a processor forest in two linked forms: nodes that own their children, and per-type maps
 * from path keys to those same nodes. Text records, single additions, tree copies and stored trees
 * all end in findOrAddNode_i, which creates a node, links it to its parent and indexes it in one
 * step. Since the package index owns the roots and the other indexes merely point into their
 * subtrees, a node has to leave the indexes before it is deleted. Unique ids are assigned in a
 * separate pass, which has to run again after nodes are added. The binary writer and reader mirror
 * each other, and a stored tree is read into a temporary tree before it is merged.
 */
#include "framework/top_tree.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "runtime/logging.h"
#include "runtime/serializer.h"
#include "runtime/tokenizer.h"

namespace pwr {

// The order has to match the values of top_node_type, because the value is used as the subscript.
// The last entry also serves as the fallback name for values outside the table.
const char* const g_topNodeLevelNames[kNumTopNodeTypes + 1] = {"NONE", "Package", "Module", "Core", "Thread",
                                                               "SOC",  "Die",     "Tile",   "NULL"};

const char* topNodeTypeName(int type) {
    return type >= 0 && type <= kNumTopNodeTypes ? g_topNodeLevelNames[type]
                                                 : g_topNodeLevelNames[kNumTopNodeTypes];
}

namespace {

// The stored end marker of a child list.
constexpr int32_t kEndMarker = -1;

bool isValidNodeId(int id) {
    return id >= 0 && id <= TopTree::kMaxNodeId;
}

// Guards subscripts into m_nodeIndex, which has one map per type 0 to 7; TOP_NODE_NULL (8) is
// therefore refused.
bool isIndexedType(int type) {
    return type >= 0 && type < kNumTopNodeTypes;
}

// The key of a node: the key of its parent (0 for a package) shifted by 16 bits, and its id
// plus one. Every level thus holds a non-zero 16-bit slot, and keys of different depths differ.
TopTree::NodeKey nodeKey(TopTree::NodeKey parentKey, int id) {
    // Package 0, core 3, thread 6 gives 0x1, then 0x10004, then 0x100040007. The largest id,
    // 32767, becomes 0x8000 and still fits its slot. Four levels fill the 64 bits, so a fifth
    // would shift the package's slot out.
    return (parentKey << 16) | static_cast<TopTree::NodeKey>(id + 1);
}

// Reads an int32 field; false when fewer than four bytes remain.
bool readInt32(Serializer& s, int32_t& value) {
    return s.read_from(&value, sizeof(value)) == sizeof(value);
}

void writeInt32(Serializer& s, int32_t value) {
    s.write_to(&value, sizeof(value));
}

// Shared by all trees in the process, so the warning about records with both a module and a die
// appears once, not once per tree.
std::atomic<bool> s_moduleAndDieWarned{false};

}  // namespace

// ---- TNode -------------------------------------------------------------------------------

TNode::TNode(int id, top_node_type type) : m_id(id), m_type(type) {}

// The unique id is copied too, but m_parent stays null; when the copy is itself a child, the
// copyChildren_i call that cloned it sets the parent.
TNode::TNode(const TNode& other) : m_id(other.m_id), m_uniqueId(other.m_uniqueId), m_type(other.m_type) {
    copyChildren_i(other);
}

TNode::~TNode() {
    deleteChildren_i();
}

TNode* TNode::clone() const {
    return new TNode(*this);
}

void TNode::copyChildren_i(const TNode& other) {
    m_children.reserve(other.m_children.size());
    for (const TNode* child : other.m_children) {
        // The virtual clone keeps a TNodeCore a TNodeCore; copying through TNode's constructor
        // would drop its core value.
        TNode* copy = child->clone();
        copy->m_parent = this;
        m_children.push_back(copy);
    }
}

// Each delete runs the child's own destructor, which removes the level below, so one call frees
// the whole subtree.
void TNode::deleteChildren_i() {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
        delete *it;
    }
    m_children.clear();
}

// The counter is shared by reference across the recursion. Starting from 0, a package with two
// cores of one thread each gets package 0, core 1, thread 2, core 3, thread 4.
void TNode::setUniqueID(int& counter) {
    m_uniqueId = counter++;
    for (TNode* child : m_children) {
        child->setUniqueID(counter);
    }
}

std::string TNode::getName() const {
    return std::string(topNodeTypeName(m_type)) + "_" + std::to_string(m_id);
}

std::string TNode::getFullyQualifiedName() const {
    if (m_parent == nullptr) {
        return getName();
    }
    return m_parent->getFullyQualifiedName() + "/" + getName();
}

void TNode::addChild_i(TNode* node) {
    if (node == nullptr) {
        return;
    }
    // Keeps the children in ascending id: adding 3 to children 1 and 4 inserts it before 4. A node
    // with an equal id goes in front of the one already there.
    auto pos = std::find_if(m_children.begin(), m_children.end(),
                            [node](const TNode* child) { return child->m_id >= node->m_id; });
    m_children.insert(pos, node);
    node->m_parent = this;
}

TNodeCore::TNodeCore(int id, top_node_type type, uint32_t coreModelIdAndType)
    : TNode(id, type), m_coreModelIdAndType(coreModelIdAndType) {}

TNode* TNodeCore::clone() const {
    return new TNodeCore(*this);
}

// ---- TopTree: life cycle ------------------------------------------------------------------

TopTree::TopTree(const TopTree& other) : m_hgsMapping(other.m_hgsMapping) {
    // Merging the source's roots into the empty tree creates new nodes and indexes them here;
    // copying the maps would leave them pointing at the source's nodes. The new nodes have no
    // unique ids yet, hence the numbering afterwards.
    for (const auto& entry : other.m_nodeIndex[TOP_NODE_PACKAGE]) {
        if (entry.second != nullptr) {
            mergeSubtree_i(*entry.second, nullptr, 0);
        }
    }
    setUniqueID_i();
}

TopTree& TopTree::operator=(const TopTree& other) {
    if (this != &other) {
        // The copy is completed before this tree is touched, so an exception while copying leaves
        // the old contents in place.
        TopTree copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TopTree::TopTree(TopTree&& other) noexcept {
    for (int t = 0; t < kNumTopNodeTypes; ++t) {
        m_nodeIndex[t].swap(other.m_nodeIndex[t]);
    }
    m_hgsMapping.swap(other.m_hgsMapping);
}

TopTree& TopTree::operator=(TopTree&& other) noexcept {
    if (this != &other) {
        // Own nodes are freed first, so the swaps below hand empty maps to the source and no node
        // ends up with two owners.
        clear_i();
        for (int t = 0; t < kNumTopNodeTypes; ++t) {
            m_nodeIndex[t].swap(other.m_nodeIndex[t]);
        }
        m_hgsMapping.swap(other.m_hgsMapping);
    }
    return *this;
}

TopTree::~TopTree() {
    clear_i();
}

void TopTree::clear_i() {
    // The package index owns the roots; every other entry points into their subtrees.
    for (auto& entry : m_nodeIndex[TOP_NODE_PACKAGE]) {
        delete entry.second;
    }
    for (auto& index : m_nodeIndex) {
        index.clear();
    }
    m_hgsMapping.clear();
}

// ---- TopTree: building ---------------------------------------------------------------------

TNode* TopTree::findOrAddNode_i(top_node_type indexType, NodeKey key, const NodeSpec& spec, TNode* parent) {
    // operator[] makes a null entry for an unknown key, and the reference lets the new node be
    // stored straight into it. When the key is already held, spec and parent are ignored, so a
    // core keeps the value of the first record that named it.
    TNode*& slot = m_nodeIndex[indexType][key];
    if (slot == nullptr) {
        slot =
            spec.isCore ? new TNodeCore(spec.id, spec.type, spec.coreValue) : new TNode(spec.id, spec.type);
        if (parent != nullptr) {
            parent->addChild_i(slot);
        }
    }
    return slot;
}

// Nodes are matched by path key, not by address. If both trees have package 0, its children are
// united under the node already here, and nodes already present keep their own core value.
void TopTree::mergeSubtree_i(const TNode& node, TNode* parent, NodeKey parentKey) {
    const auto* core = dynamic_cast<const TNodeCore*>(&node);
    const NodeSpec spec{
        node.getID(), node.getType(), core != nullptr,
        core != nullptr ? static_cast<uint32_t>(core->getCoreModelIDAndType()) : TNodeCore::c_32BitMask};
    const NodeKey key = nodeKey(parentKey, node.getID());
    // A root goes into the package index whatever its type says, because that is the index clear_i
    // deletes from.
    const top_node_type indexType = parent == nullptr ? TOP_NODE_PACKAGE : node.getType();
    TNode* mine = findOrAddNode_i(indexType, key, spec, parent);
    for (const TNode* child : node) {
        mergeSubtree_i(*child, mine, key);
    }
}

bool TopTree::addProcessor_i(int thread, int package, int core, int die, int module, bool coreWithValue,
                             uint32_t coreValue) {
    // Die and module are checked only against the upper limit, since a negative value means there
    // is none. The test comes before the first node is made, so a refused record leaves the tree
    // as it was.
    if (!isValidNodeId(thread) || !isValidNodeId(package) || !isValidNodeId(core) || die > kMaxNodeId ||
        module > kMaxNodeId) {
        PW_WARNING(
            "WARNING: skipping topology record of thread %d (package %d, core %d, die %d, module %d) -- "
            "ids must lie between 0 and %d\n",
            thread, package, core, die, module, kMaxNodeId);
        return false;
    }
    const NodeKey packageKey = nodeKey(0, package);
    TNode* packageNode =
        findOrAddNode_i(TOP_NODE_PACKAGE, packageKey, {package, TOP_NODE_PACKAGE, false, 0}, nullptr);

    // Without a module or a die the core hangs directly below the package, and its key is then one
    // level shorter. A module takes precedence over a die.
    TNode* coreParent = packageNode;
    NodeKey coreParentKey = packageKey;
    if (module >= 0) {
        coreParentKey = nodeKey(packageKey, module);
        coreParent =
            findOrAddNode_i(TOP_NODE_MODULE, coreParentKey, {module, TOP_NODE_MODULE, false, 0}, packageNode);
    } else if (die >= 0) {
        coreParentKey = nodeKey(packageKey, die);
        coreParent = findOrAddNode_i(TOP_NODE_DIE, coreParentKey, {die, TOP_NODE_DIE, false, 0}, packageNode);
    }
    const NodeKey coreKey = nodeKey(coreParentKey, core);
    TNode* coreNode =
        findOrAddNode_i(TOP_NODE_CORE, coreKey, {core, TOP_NODE_CORE, coreWithValue, coreValue}, coreParent);
    // A thread already held under this core is found again, so repeated records add nothing.
    findOrAddNode_i(TOP_NODE_THREAD, nodeKey(coreKey, thread), {thread, TOP_NODE_THREAD, false, 0}, coreNode);
    return true;
}

void TopTree::buildTopology(const std::string& records, uint64_t coresPerModule) {
    Tokenizer tokenizer(records, " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    constexpr size_t kRecordSize = 6;
    // A trailing group of fewer than six tokens is ignored: 14 tokens give two records and the
    // last two are dropped.
    for (size_t i = 0; i + kRecordSize <= tokens.size(); i += kRecordSize) {
        int value[kRecordSize];
        // Base 0 takes the base from the prefix, so "0x1F" gives 31 and "010" gives 8. A token
        // that does not start with a number gives 0.
        for (size_t j = 0; j < kRecordSize; ++j) {
            // Automatic base, taken as a 32-bit int: "-1" gives -1.
            value[j] =
                static_cast<int>(static_cast<uint32_t>(std::strtoul(tokens[i + j].c_str(), nullptr, 0)));
        }
        const int thread = value[0];
        const int package = value[1];
        const int core = value[2];
        const uint32_t coreValue = static_cast<uint32_t>(value[3]);
        int die = value[4];
        int module = value[5];
        // Replaces the module given in the record: with four cores per module, core 6 goes to
        // module 1. A negative core is left alone here and refused by addProcessor_i.
        if (coresPerModule != 0 && core >= 0) {
            module = static_cast<int>(static_cast<uint64_t>(core) / coresPerModule);
        }
        if (module >= 0 && die >= 0) {
            // Dropping the die also keeps it out of the range check in addProcessor_i. The
            // exchange returns the flag's previous value, so a single caller logs the message.
            die = -1;
            if (!s_moduleAndDieWarned.exchange(true)) {
                PW_LOG_STREAM_TAG(PW_LOG_LEVEL_WARNING, "TopTree::buildTopology")
                    << "Topology has both a module AND a die ID -- choosing to report module ID only\n";
            }
        }
        addProcessor_i(thread, package, core, die, module, true, coreValue);
    }
    // Numbered once after all records, because a later record can insert a node in front of
    // existing ones and shift their numbers.
    setUniqueID_i();
    PW_INFO("INFO: Dumping trees\n");
    dumpPackages();
}

bool TopTree::addNode(int thread, int core, int module, int package) {
    if (thread < 0 || core < 0 || package < 0 || module < -1) {
        return false;
    }
    if (module == -1) {
        PW_DEBUG("DEBUG: addNode_i::ID is negative -- going to next level!\n");
    }
    // The core is made as a plain TNode without a model value, unless the core is already in the
    // tree, in which case the existing node stays.
    if (!addProcessor_i(thread, package, core, -1, module, false, TNodeCore::c_32BitMask)) {
        return false;
    }
    setUniqueID_i();
    return true;
}

void TopTree::buildHGSMapping(const std::string& pairs) {
    Tokenizer tokenizer(pairs, " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    for (size_t i = 0; i + 2 <= tokens.size(); i += 2) {
        // The casts keep the low 16 bits, so 65537 becomes 1. A later pair with the same key
        // replaces the earlier one, and a key without a partner at the end is ignored.
        const auto key = static_cast<uint16_t>(std::strtoul(tokens[i].c_str(), nullptr, 0));
        const auto value = static_cast<uint16_t>(std::strtoul(tokens[i + 1].c_str(), nullptr, 0));
        m_hgsMapping[key] = value;
    }
}

// One counter runs through all packages in key order, so numbers are unique across the forest.
// Adding a package with a lower id changes the numbers of those after it.
void TopTree::setUniqueID_i() {
    int counter = 0;
    for (auto& entry : m_nodeIndex[TOP_NODE_PACKAGE]) {
        if (entry.second != nullptr) {
            entry.second->setUniqueID(counter);
        }
    }
}

// ---- TopTree: queries ----------------------------------------------------------------------

void TopTree::getAllNodesOfType(std::vector<const TNode*>& out, top_node_type type) const {
    if (!isIndexedType(type)) {
        return;
    }
    for (const auto& entry : m_nodeIndex[type]) {
        if (entry.second != nullptr) {
            out.push_back(entry.second);
        }
    }
}

uint64_t TopTree::getNumNodesOfType(top_node_type type) const {
    if (!isIndexedType(type)) {
        return 0;
    }
    uint64_t count = 0;
    for (const auto& entry : m_nodeIndex[type]) {
        count += entry.second != nullptr ? 1 : 0;
    }
    return count;
}

namespace {

void dumpNode(const TNode& node, int depth) {
    for (int i = 0; i < depth; ++i) {
        logFormatted(PW_LOG_LEVEL_DEBUG, " ");
    }
    logFormatted(PW_LOG_LEVEL_DEBUG, "%d [%d] (%s)\n", node.getID(), node.getUniqueID(),
                 topNodeTypeName(node.getType()));
    for (const TNode* child : node) {
        dumpNode(*child, depth + 1);
    }
}

}  // namespace

void TopTree::dumpPackages() const {
    // Avoids walking the whole forest when the lines would not be logged.
    if (!isLogEnabled(PW_LOG_LEVEL_DEBUG)) {
        return;
    }
    for (const auto& entry : m_nodeIndex[TOP_NODE_PACKAGE]) {
        if (entry.second != nullptr) {
            dumpNode(*entry.second, 0);
        }
    }
}

// ---- TopTree: binary forms -----------------------------------------------------------------

void TopTree::writeNode_i(Serializer& s, const TNode& node, bool withCoreValue) const {
    // Layout: id, type, the value for a core if asked for, the children, then the end marker.
    // Package 0 with core 1 (value 5) and thread 2 is written as 0 1, 1 3 5, 2 4, -1 -1 -1. The
    // markers close the thread, the core and the package in turn.
    writeInt32(s, node.getID());
    if (node.getID() >= 0) {
        writeInt32(s, node.getType());
        if (withCoreValue && node.getType() == TOP_NODE_CORE) {
            const auto* core = dynamic_cast<const TNodeCore*>(&node);
            // A core held as a plain TNode has no value, so -1 fills the field and keeps the
            // layout the same for the reader.
            writeInt32(s, core != nullptr ? core->getCoreModelIDAndType() : -1);
        }
    }
    for (const TNode* child : node) {
        writeNode_i(s, *child, withCoreValue);
    }
    writeInt32(s, kEndMarker);
}

void TopTree::serializeTree(Serializer& s) const {
    s.serialize_count(getNumPackages());
    for (const auto& entry : m_nodeIndex[TOP_NODE_PACKAGE]) {
        if (entry.second != nullptr) {
            writeNode_i(s, *entry.second, true);
        }
    }
}

// Leaves out the core values. The bytes carry no mark of which form they are, so the matching
// reader has to be used; the other one would take a core value for the id of a child, or the
// reverse.
void TopTree::serializeTreeDeprecated(Serializer& s) const {
    s.serialize_count(getNumPackages());
    for (const auto& entry : m_nodeIndex[TOP_NODE_PACKAGE]) {
        if (entry.second != nullptr) {
            writeNode_i(s, *entry.second, false);
        }
    }
}

bool TopTree::serializeHGS(Serializer& s) const {
    if (!s.serialize_count(m_hgsMapping.size())) {
        return false;
    }
    for (const auto& entry : m_hgsMapping) {
        s.write_to(&entry.first, sizeof(entry.first));
        s.write_to(&entry.second, sizeof(entry.second));
    }
    return true;
}

// Reads what writeNode_i wrote, recursing for children. An end marker met by a child call closes
// the current node, which then reports kNode, while kCut and kDamaged pass up unchanged through
// all levels and stop the read.
TopTree::NodeRead TopTree::readNode_i(Serializer& s, TNode* parent, NodeKey parentKey, int depth,
                                      bool withCoreValue) {
    int32_t id = 0;
    int32_t type = 0;
    if (!readInt32(s, id)) {
        return NodeRead::kCut;
    }
    // Tested before the id is validated, since -1 would otherwise count as a damaged node.
    if (id == kEndMarker) {
        return NodeRead::kEnd;
    }
    if (!readInt32(s, type)) {
        return NodeRead::kCut;
    }
    // A package below another node would be indexed, and so owned, as a root as well.
    if (!isValidNodeId(id) || !isIndexedType(type) || depth > kMaxDepth ||
        (parent != nullptr && type == TOP_NODE_PACKAGE)) {
        PW_WARNING(
            "WARNING: CPU topology holds an invalid node (id %d, type %d, level %d) -- damaged file?!\n", id,
            type, depth);
        return NodeRead::kDamaged;
    }
    const auto nodeType = static_cast<top_node_type>(type);
    const bool isCore = withCoreValue && nodeType == TOP_NODE_CORE;
    uint32_t coreValue = TNodeCore::c_32BitMask;
    int32_t value = 0;
    // When the value cannot be read, the node is still added, with all bits set as its value.
    if (isCore && readInt32(s, value)) {
        coreValue = static_cast<uint32_t>(value);
    }
    const NodeKey key = nodeKey(parentKey, id);
    const top_node_type indexType = parent == nullptr ? TOP_NODE_PACKAGE : nodeType;
    // A node stored a second time under the same parent replaces the first.
    const auto stored = m_nodeIndex[indexType].find(key);
    // Removed before the new node is made; otherwise findOrAddNode_i would return the old node,
    // and the new children would mix with its old ones.
    if (stored != m_nodeIndex[indexType].end() && stored->second != nullptr) {
        removeNode_i(stored->second, indexType, key);
    }
    TNode* node = findOrAddNode_i(indexType, key, {id, nodeType, isCore, coreValue}, parent);
    for (;;) {
        const NodeRead child = readNode_i(s, node, key, depth + 1, withCoreValue);
        if (child == NodeRead::kEnd) {
            return NodeRead::kNode;
        }
        if (child != NodeRead::kNode) {
            return child;
        }
    }
}

// Rebuilds each descendant's key from the ids on the way down, as it was built on insertion. It
// reads the nodes, so it has to run before they are deleted.
void TopTree::unindexSubtree_i(const TNode& node, top_node_type indexType, NodeKey key) {
    m_nodeIndex[indexType].erase(key);
    for (const TNode* child : node) {
        unindexSubtree_i(*child, child->getType(), nodeKey(key, child->getID()));
    }
}

void TopTree::removeNode_i(TNode* node, top_node_type indexType, NodeKey key) {
    unindexSubtree_i(*node, indexType, key);
    // The parent's list has to give up the pointer before the delete, or the parent's destructor
    // would delete the node a second time. A root has no such list; its index entry is already
    // gone.
    if (node->m_parent != nullptr) {
        auto& siblings = node->m_parent->m_children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), node));
    }
    delete node;
}

int TopTree::deserializeTree_i(Serializer& s, bool withCoreValue) {
    uint16_t count = 0;
    if (s.read_from(&count, sizeof(count)) == 0) {
        return 0;
    }
    // Read into a tree of its own, whose packages are then added to this tree. What was read
    // before the form ends or turns out damaged is kept.
    TopTree incoming;
    int result = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const NodeRead read = incoming.readNode_i(s, nullptr, 0, 1, withCoreValue);
        if (read == NodeRead::kCut) {
            break;
        }
        if (read == NodeRead::kDamaged) {
            result = -1;
            break;
        }
    }
    // Runs after a cut or a damaged node as well. Merging copies the nodes, so those of the
    // temporary tree are freed with it on return.
    for (const auto& entry : incoming.m_nodeIndex[TOP_NODE_PACKAGE]) {
        mergeSubtree_i(*entry.second, nullptr, 0);
    }
    if (count != 0) {
        setUniqueID_i();
    }
    return result;
}

int TopTree::deserializeTree(Serializer& s) {
    return deserializeTree_i(s, true);
}

// Cores come back as plain TNode objects, because without stored values readNode_i does not mark
// them as core nodes.
int TopTree::deserializeTreeDeprecated(Serializer& s) {
    return deserializeTree_i(s, false);
}

int TopTree::deserializeHGS(Serializer& s) {
    uint16_t count = 0;
    if (s.read_from(&count, sizeof(count)) == 0) {
        return 0;
    }
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t key = 0;
        uint16_t value = 0;
        // An entry counts once both halves are read, so a key whose value is missing is dropped.
        // Keys already in the mapping take the stored value.
        if (s.read_from(&key, sizeof(key)) == 0 || s.read_from(&value, sizeof(value)) == 0) {
            break;
        }
        m_hgsMapping[key] = value;
    }
    return 0;
}

}  // namespace pwr
