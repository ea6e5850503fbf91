// The processor topology of the measured machine: a forest of packages holding modules or
// dies, which hold cores, which hold threads (logical processors). It travels inside the
// system metadata, so a stored result carries the topology of the machine it came from.
//
// Every node is indexed by its level and a 64-bit key made of the ids on its path from the
// package down, 16 bits per level (each id stored plus one, so that keys of different depths
// never meet). Index order is key order, so queries return nodes grouped by package, then
// module or die, then core, each group in ascending id.
//
// Limits that keep keys unique and the binary form safe to read: node ids lie in 0..32767
// and a tree is at most four levels deep (package, module or die, core, thread). Records and
// stored trees outside these limits are refused with a warning.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pwr {

class Serializer;

enum top_node_type : int {
    TOP_NODE_NONE = 0,
    TOP_NODE_PACKAGE = 1,
    TOP_NODE_MODULE = 2,
    TOP_NODE_CORE = 3,
    TOP_NODE_THREAD = 4,
    TOP_NODE_SOC = 5,
    TOP_NODE_DIE = 6,
    TOP_NODE_TILE = 7,
    TOP_NODE_NULL = 8,
};

// Number of indexed node types (0 to 7).
constexpr int kNumTopNodeTypes = 8;
// The name of each node type, indexed by its value (0 to 8).
extern const char* const g_topNodeLevelNames[kNumTopNodeTypes + 1];
// The level name of a type, or "NULL" for a value outside the table.
const char* topNodeTypeName(int type);

struct TopTree;

class TNode {
  public:
    using Children = std::vector<TNode*>;

    TNode(int id, top_node_type type);
    // A copy holds a deep copy of the source's subtree and has no parent. Nodes are not
    // assigned: a node inside a tree is referred to by the tree's indexes.
    TNode(const TNode& other);
    TNode& operator=(const TNode& other) = delete;
    virtual ~TNode();

    // A deep copy of this node and its subtree, of the node's own class.
    virtual TNode* clone() const;

    int getID() const { return m_id; }
    int getUniqueID() const { return m_uniqueId; }
    const top_node_type& getType() const { return m_type; }
    const TNode* getParent() const { return m_parent; }

    // Pre-order numbering: this node takes the counter's value, then its children in order.
    void setUniqueID(int& counter);

    // Level name, "_" and id: "Package_0", "Core_12".
    std::string getName() const;
    // The names from the root down to this node joined by "/": "Package_0/Core_3/Thread_6".
    std::string getFullyQualifiedName() const;

    Children::iterator begin() { return m_children.begin(); }
    Children::iterator end() { return m_children.end(); }
    Children::const_iterator begin() const { return m_children.begin(); }
    Children::const_iterator end() const { return m_children.end(); }

  private:
    friend struct TopTree;

    // Inserts before the first child whose id is not less than the node's id; ignores null.
    void addChild_i(TNode* node);
    void copyChildren_i(const TNode& other);
    void deleteChildren_i();

    int m_id;
    int m_uniqueId = -1;
    top_node_type m_type;
    Children m_children;
    TNode* m_parent = nullptr;
};

// A core node: carries the core's native model id and core type as one value.
class TNodeCore : public TNode {
  public:
    static constexpr uint32_t c_32BitMask = 0xFFFFFFFF;

    TNodeCore(int id, top_node_type type, uint32_t coreModelIdAndType);
    TNode* clone() const override;

    int getCoreModelIDAndType() const { return static_cast<int>(m_coreModelIdAndType); }

  private:
    uint32_t m_coreModelIdAndType;
};

struct TopTree {
    using NodeKey = uint64_t;
    using NodeIndex = std::map<NodeKey, TNode*>;

    // Largest id a node may have.
    static constexpr int kMaxNodeId = 32767;
    // Deepest level a tree may have, counting the packages as level 1.
    static constexpr int kMaxDepth = 4;

    TopTree() = default;
    // Copies are deep: a copy owns its own nodes and outlives its source.
    TopTree(const TopTree& other);
    TopTree& operator=(const TopTree& other);
    TopTree(TopTree&& other) noexcept;
    TopTree& operator=(TopTree&& other) noexcept;
    ~TopTree();

    // Adds the processors of the text: records of six numbers (thread, package, core, core
    // model value, die or -1, module or -1). A non-zero coresPerModule makes the module of a
    // record its core id divided by it. Records with an id outside 0..32767 are skipped.
    void buildTopology(const std::string& records, uint64_t coresPerModule);
    // Adds (key, value) pairs of 16-bit numbers to the hardware-feedback mapping.
    void buildHGSMapping(const std::string& pairs);
    // Adds one logical processor (module -1 for none) and renumbers the tree. False, with
    // nothing changed, for a negative thread, core or package or an id above 32767.
    bool addNode(int thread, int core, int module, int package);

    void getAllPackages(std::vector<const TNode*>& out) const { getAllNodesOfType(out, TOP_NODE_PACKAGE); }
    void getAllModules(std::vector<const TNode*>& out) const { getAllNodesOfType(out, TOP_NODE_MODULE); }
    void getAllDies(std::vector<const TNode*>& out) const { getAllNodesOfType(out, TOP_NODE_DIE); }
    void getAllCores(std::vector<const TNode*>& out) const { getAllNodesOfType(out, TOP_NODE_CORE); }
    void getAllThreads(std::vector<const TNode*>& out) const { getAllNodesOfType(out, TOP_NODE_THREAD); }
    // Appends the nodes of the type in key order; nothing for a type outside 0..7.
    void getAllNodesOfType(std::vector<const TNode*>& out, top_node_type type) const;

    uint64_t getNumPackages() const { return getNumNodesOfType(TOP_NODE_PACKAGE); }
    uint64_t getNumModules() const { return getNumNodesOfType(TOP_NODE_MODULE); }
    uint64_t getNumDies() const { return getNumNodesOfType(TOP_NODE_DIE); }
    uint64_t getNumCores() const { return getNumNodesOfType(TOP_NODE_CORE); }
    uint64_t getNumThreads() const { return getNumNodesOfType(TOP_NODE_THREAD); }
    uint64_t getNumNodesOfType(top_node_type type) const;

    const std::map<uint16_t, uint16_t>& getHGSMapping() const { return m_hgsMapping; }

    // Logs the forest at DEBUG level, one line per node.
    void dumpPackages() const;

    // Binary forms. The writers cannot fail for a tree within the limits above, except
    // serializeHGS with more than 65535 entries (false, nothing written).
    void serializeTree(Serializer& s) const;
    void serializeTreeDeprecated(Serializer& s) const;
    bool serializeHGS(Serializer& s) const;
    // Readers; reading adds to the tree. A form that ends early keeps what was read whole: the
    // nodes whose id and type were read (a core whose value is missing keeps -1), the mapping
    // entries whose key and value were read; the count does not have to be honoured. A node
    // stored twice under one parent replaces the first. The tree readers return -1, with a
    // warning, at a damaged node (type above 7, id outside 0..32767, a tree deeper than four
    // levels, a package below a node): the nodes read before it are kept and the read
    // position is somewhere inside the form. Otherwise 0.
    int deserializeTree(Serializer& s);
    int deserializeTreeDeprecated(Serializer& s);
    int deserializeHGS(Serializer& s);

    // The node indexes, one per type 0 to 7. The package index owns the roots.
    NodeIndex m_nodeIndex[kNumTopNodeTypes];
    std::map<uint16_t, uint16_t> m_hgsMapping;

  private:
    // What a new node is made of.
    struct NodeSpec {
        int id;
        top_node_type type;
        bool isCore;  // made as a TNodeCore
        uint32_t coreValue;
    };

    // Numbers the forest from 0: package by package, each subtree in pre-order.
    void setUniqueID_i();
    // Adds one logical processor; false (with a warning) for ids outside the limits.
    bool addProcessor_i(int thread, int package, int core, int die, int module, bool coreWithValue,
                        uint32_t coreValue);
    // The node of the index under the key, or a new node made from spec, added as a child of
    // parent (null for a root) and indexed.
    TNode* findOrAddNode_i(top_node_type indexType, NodeKey key, const NodeSpec& spec, TNode* parent);
    // Adds a copy of every node of the subtree that this tree does not hold yet.
    void mergeSubtree_i(const TNode& node, TNode* parent, NodeKey parentKey);
    void writeNode_i(Serializer& s, const TNode& node, bool withCoreValue) const;
    int deserializeTree_i(Serializer& s, bool withCoreValue);
    enum class NodeRead { kNode, kEnd, kCut, kDamaged };
    // Reads one node record with its subtree into this tree: kNode for a node, kEnd for an end
    // marker, kCut when the bytes end, kDamaged (with a warning) for an invalid node. Nodes
    // read before a cut or a damaged node stay in the tree.
    NodeRead readNode_i(Serializer& s, TNode* parent, NodeKey parentKey, int depth, bool withCoreValue);
    // Drops the node, indexed under indexType and key, with its subtree from the tree.
    void removeNode_i(TNode* node, top_node_type indexType, NodeKey key);
    void unindexSubtree_i(const TNode& node, top_node_type indexType, NodeKey key);
    void clear_i();
};

}  // namespace pwr
