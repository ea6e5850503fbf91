/*
 * Turns the text of a rule into a tree of nodes and works out its value in doubles.
 * ExpressionParser pulls tokens from ExpressionLexer one at a time, builds the tree by recursive
 * descent and binds it to a name in RuleTables. A name in an expression becomes an IdentNode,
 * which looks up what is bound to it only on evaluation, so a value can be set or replaced after
 * parsing. The tables own the nodes bound to names, except element nodes, which are borrowed, and
 * they have to outlive the trees that refer to them. Evaluation returns a status beside the value,
 * because a branch may yield no value without having failed.
 */
#include "controller/generic_rules/expression.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "runtime/logging.h"

// Token table

const std::map<std::string, int, std::less<>>& tokenTable() {
    // The std::less<> comparator lets the lexer look up a string_view without building a string
    // first.
    static const std::map<std::string, int, std::less<>> table = {
        {"if", TOKEN_IF},     {"then", TOKEN_THEN},     {"else", TOKEN_ELSE},      {"(", TOKEN_LPAREN},
        {")", TOKEN_RPAREN},  {"+", TOKEN_PLUS},        {"-", TOKEN_MINUS},        {"*", TOKEN_TIMES},
        {"/", TOKEN_DIVIDE},  {"@", TOKEN_AT},          {"<=", TOKEN_LE},          {">=", TOKEN_GE},
        {"<", TOKEN_LT},      {">", TOKEN_GT},          {"&", TOKEN_BIT_AND},      {"|", TOKEN_BIT_OR},
        {"^", TOKEN_BIT_XOR}, {"&&", TOKEN_AND},        {"||", TOKEN_OR},          {"==", TOKEN_EQ},
        {"!=", TOKEN_NE},     {"<<", TOKEN_SHIFT_LEFT}, {">>", TOKEN_SHIFT_RIGHT}, {"nop", TOKEN_NOP},
    };
    return table;
}

// "then", "else", "@" and the parentheses steer the parser but make no node, so they fall to the
// default.
int nodeKindForToken(int tokenKind) {
    switch (tokenKind) {
        case TOKEN_IF:
            return IF_NODE;
        case TOKEN_PLUS:
        case TOKEN_MINUS:
        case TOKEN_TIMES:
        case TOKEN_DIVIDE:
        case TOKEN_BIT_AND:
        case TOKEN_BIT_OR:
        case TOKEN_BIT_XOR:
        case TOKEN_AND:
        case TOKEN_OR:
        case TOKEN_SHIFT_LEFT:
        case TOKEN_SHIFT_RIGHT:
            return MATH_NODE;
        case TOKEN_LE:
        case TOKEN_GE:
        case TOKEN_LT:
        case TOKEN_GT:
        case TOKEN_EQ:
        case TOKEN_NE:
            return COND_NODE;
        case TOKEN_NOP:
            return NOP_NODE;
        case TOKEN_NUMBER:
            return NUMBER_NODE;
        case TOKEN_IDENT:
            return IDENT_NODE;
        default:
            return -1;
    }
}

// Converts for the bit operators without a cast that C++ leaves undefined. NaN and values from
// 2^64 up or from -2^63 down all give 2^63. Negative values in between wrap: -1.0 gives 2^64 - 1,
// while -0.5 is cut to 0 first.
uint64_t toUnsigned64(double value) {
    constexpr uint64_t kTopBit = uint64_t{1} << 63;
    if (std::isnan(value)) {
        return kTopBit;
    }
    if (value >= 0.0) {
        return value < 18446744073709551616.0 ? static_cast<uint64_t>(value) : kTopBit;
    }
    if (value > -9223372036854775808.0) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    }
    return kTopBit;
}

// RuleTables

RuleTables::RuleTables() = default;

// Element nodes belong to someone else, so deleting them here would free them twice.
RuleTables::~RuleTables() {
    for (auto& [name, entry] : m_identifiers) {
        if (!entry.elementNode) {
            delete entry.node;
        }
    }
}

IdentifierEntry* RuleTables::find(std::string_view name) {
    auto it = m_identifiers.find(name);
    return it == m_identifiers.end() ? nullptr : &it->second;
}

bool RuleTables::isKey(std::string_view name) const {
    return m_identifiers.find(name) != m_identifiers.end();
}

// A name entered this way has no node yet, but isKey already answers true for it. IdentNode keeps
// the address of the entry returned, so an entry must stay in place until the generation changes.
IdentifierEntry& RuleTables::enter(const std::string& name) {
    auto it = m_identifiers.find(name);
    if (it == m_identifiers.end()) {
        it = m_identifiers.emplace(name, IdentifierEntry{}).first;
    }
    return it->second;
}

// Takes over the node and deletes the one bound before, unless that was a borrowed element node.
// Pointers to the old tree are dead after this call, while pointers to the entry stay good.
void RuleTables::bind(const std::string& name, std::unique_ptr<ParseNode> node) {
    ++m_valueStamp;
    IdentifierEntry& entry = enter(name);
    if (entry.node != nullptr && !entry.elementNode) {
        delete entry.node;
    }
    entry.node = node.release();
    entry.elementNode = false;
}

// Only borrows the element, so its owner has to call unbindElement before destroying it, or the
// entry would point at freed memory.
void RuleTables::bindElement(const std::string& name, ParseNode* element) {
    ++m_valueStamp;
    IdentifierEntry& entry = enter(name);
    if (entry.node != nullptr && !entry.elementNode) {
        delete entry.node;
    }
    entry.node = element;
    entry.elementNode = true;
}

void RuleTables::unbindElement(const std::string& name, const ParseNode* element) {
    IdentifierEntry* entry = find(name);
    // The test on the node matters when a name has been bound again since: a late call for the old
    // element then leaves the newer binding alone. The entry itself stays in the table, without a
    // node.
    if (entry != nullptr && entry->elementNode && entry->node == element) {
        ++m_valueStamp;
        entry->node = nullptr;
        entry->elementNode = false;
    }
}

void RuleTables::setValue(IdentifierEntry& entry, double value) {
    ++m_valueStamp;
    // A number node the table owns is changed in place, which spares an allocation at each update.
    // An element node is never written to, even if it holds a number; the entry just stops
    // pointing at it.
    if (entry.node != nullptr && !entry.elementNode && entry.node->nodeKind() == NUMBER_NODE) {
        static_cast<NumberNode*>(entry.node)->setValue(value);
        return;
    }
    if (entry.node != nullptr && !entry.elementNode) {
        delete entry.node;
    }
    auto* node = new NumberNode(TOKEN_NUMBER, nullptr);
    node->setValue(value);
    entry.node = node;
    entry.elementNode = false;
}

void RuleTables::setValueText(IdentifierEntry& entry, const char* text) {
    // strtod reads as far as it can: "12abc" gives 12, and text that does not start with a number
    // gives 0, the same as null.
    setValue(entry, text != nullptr ? std::strtod(text, nullptr) : 0.0);
}

void RuleTables::releaseIdentifierTable() {
    for (auto& [name, entry] : m_identifiers) {
        if (entry.elementNode) {
            PW_LOG_STREAM(PW_LOG_LEVEL_DEBUG) << "not cleaning up element node " << name << std::endl;
        } else {
            delete entry.node;
        }
        entry.node = nullptr;
    }
    m_identifiers.clear();
    // Tells the IdentNodes still alive that the entries they remember are gone. Without it, their
    // next evaluation would follow a pointer into the cleared table.
    ++m_generation;
    ++m_valueStamp;
}

void RuleTables::resetSource(const std::string& name) {
    // The index operator adds the source if it is new, so afterwards it is present with nothing
    // under it.
    m_sources[name].clear();
}

void RuleTables::reset() {
    releaseIdentifierTable();
    m_sources.clear();
}

void releaseIdentifierTable(RuleTables& tables) {
    tables.releaseIdentifierTable();
}

// ParseNode

ParseNode::ParseNode(int nodeKind, int symbol, const char* text)
    : m_nodeKind(nodeKind), m_symbol(symbol), m_text(text != nullptr ? text : "") {}

ParseNode::~ParseNode() = default;

void ParseNode::walk() {
    if (m_left) {
        m_left->walk();
    }
    if (m_right) {
        m_right->walk();
    }
}

// Visits the left side before the right. The work is done in IdentNode, where element is added
// under each source that the names in this tree lead to.
void ParseNode::collectDependencies(const std::string& element, SourceDependencyTable& table) {
    if (m_left) {
        m_left->collectDependencies(element, table);
    }
    if (m_right) {
        m_right->collectDependencies(element, table);
    }
}

namespace {

// Evaluates both operands, each of which must give a value.
bool evaluateOperands(ParseNode& node, double& left, double& right) {
    // A side that gives EVAL_NONE, such as nop, is as useless here as one that failed. Both sides
    // are needed whatever the operator, so "&&" and "||" do not cut evaluation short: "0 && nop"
    // fails instead of giving 0.
    if (node.left() == nullptr || node.left()->evaluate(left) != EVAL_VALUE) {
        PW_WARNING("WARNING: couldn't evaluate left-subtree of expression %s\n", node.text().c_str());
        return false;
    }
    if (node.right() == nullptr || node.right()->evaluate(right) != EVAL_VALUE) {
        PW_WARNING("WARNING: couldn't evaluate right-subtree of expression %s\n", node.text().c_str());
        return false;
    }
    return true;
}

}  // namespace

int MathNode::evaluate(double& out) {
    double l = 0.0;
    double r = 0.0;
    if (!evaluateOperands(*this, l, r)) {
        return EVAL_FAILED;
    }
    switch (m_symbol) {
        case TOKEN_PLUS:
            out = l + r;
            break;
        case TOKEN_MINUS:
            out = l - r;
            break;
        case TOKEN_TIMES:
            out = l * r;
            break;
        case TOKEN_DIVIDE:
            // Division by zero is not caught: in IEEE arithmetic 1 / 0 gives infinity and 0 / 0
            // gives NaN, and both are returned as ordinary values.
            out = l / r;
            break;
        case TOKEN_BIT_AND:
            // The bits are combined as 64-bit integers, but the result goes back into a double,
            // which holds whole numbers exactly only up to 2^53; larger ones may be rounded.
            out = static_cast<double>(toUnsigned64(l) & toUnsigned64(r));
            break;
        case TOKEN_BIT_OR:
            out = static_cast<double>(toUnsigned64(l) | toUnsigned64(r));
            break;
        case TOKEN_BIT_XOR:
            out = static_cast<double>(toUnsigned64(l) ^ toUnsigned64(r));
            break;
        case TOKEN_SHIFT_LEFT:
            // Only the low six bits of the count are used, as C++ leaves a shift by 64 or more
            // undefined. A count of 64 thus shifts by 0, and "1 << 64" stays 1.
            out = static_cast<double>(toUnsigned64(l) << (toUnsigned64(r) & 63));
            break;
        case TOKEN_SHIFT_RIGHT:
            out = static_cast<double>(toUnsigned64(l) >> (toUnsigned64(r) & 63));
            break;
        case TOKEN_AND:
            // NaN differs from 0.0, so it counts as true here and in the next case.
            out = (l != 0.0 && r != 0.0) ? 1.0 : 0.0;
            break;
        case TOKEN_OR:
            out = (l == 0.0 && r == 0.0) ? 0.0 : 1.0;
            break;
        default:
            PW_WARNING("WARNING: unknown MATH symbol %d (%s)\n", m_symbol, m_text.c_str());
            return EVAL_FAILED;
    }
    return EVAL_VALUE;
}

// Gives 1.0 or 0.0, so a comparison can serve as an operand of arithmetic. With NaN on either side
// only "!=" holds.
int CondNode::evaluate(double& out) {
    double l = 0.0;
    double r = 0.0;
    if (!evaluateOperands(*this, l, r)) {
        return EVAL_FAILED;
    }
    bool result = false;
    switch (m_symbol) {
        case TOKEN_LE:
            result = l <= r;
            break;
        case TOKEN_GE:
            result = l >= r;
            break;
        case TOKEN_LT:
            result = l < r;
            break;
        case TOKEN_GT:
            result = l > r;
            break;
        case TOKEN_EQ:
            result = l == r;
            break;
        case TOKEN_NE:
            result = l != r;
            break;
        default:
            PW_WARNING("WARNING: unknown COND symbol %d (%s)\n", m_symbol, m_text.c_str());
            return EVAL_FAILED;
    }
    out = result ? 1.0 : 0.0;
    return EVAL_VALUE;
}

// The text is converted once, here. strtod also reads the hexadecimal form that the lexer lets
// through: "0x1F" gives 31.
NumberNode::NumberNode(int symbol, const char* text)
    : ParseNode(NUMBER_NODE, symbol, text), m_value(text != nullptr ? std::strtod(text, nullptr) : 0.0) {}

int NumberNode::evaluate(double& out) {
    out = m_value;
    return EVAL_VALUE;
}

IdentNode::IdentNode(int symbol, const char* text, RuleTables* tables)
    : ParseNode(IDENT_NODE, symbol, text), m_tables(tables) {}

IdentifierEntry& IdentNode::entry() {
    // The lookup by name is done once for each generation of the tables. Since enter creates a
    // missing entry, a name bound later shows up through the remembered pointer without another
    // search.
    if (m_entry == nullptr || m_generation != m_tables->generation()) {
        m_entry = &m_tables->enter(m_text);
        m_generation = m_tables->generation();
    }
    return *m_entry;
}

int IdentNode::evaluate(double& out) {
    ParseNode* bound = m_tables != nullptr ? entry().node : nullptr;
    if (bound == nullptr) {
        PW_WARNING("WARNING: %s required for IDENT evaluation, but NOT available yet!\n", m_text.c_str());
        return EVAL_FAILED;
    }
    // The status of the bound tree is passed on as it is, so a name bound to a rule that ends in
    // nop gives EVAL_NONE.
    return bound->evaluate(out);
}

void IdentNode::collectDependencies(const std::string& element, SourceDependencyTable& table) {
    ParseNode::collectDependencies(element, table);
    // A name that is itself a source makes element depend on it directly.
    auto it = table.find(m_text);
    if (it != table.end()) {
        it->second.insert(element);
        return;
    }
    // Otherwise element inherits the sources of the name. With source S, rule a = @S and rule b =
    // @a, collecting a gives S the set {a}, and collecting b then finds a there and makes it {a,
    // b}. Collecting b first would miss S, so a rule has to come after the rules it refers to.
    for (auto& [source, elements] : table) {
        if (elements.count(m_text) != 0) {
            elements.insert(element);
        }
    }
}

IfNode::~IfNode() {
    m_condition.reset();
}

// The condition is held apart from the two sides, so the base class would not reach it.
void IfNode::walk() {
    if (m_condition) {
        m_condition->walk();
    }
    ParseNode::walk();
}

// The left side is the "then" branch and the right side the "else" branch. Only the chosen one is
// evaluated, so the other may name values that are not available yet. A condition without a value,
// such as nop, picks "else". The condition's value is written to out as well and stays there when
// the branch gives EVAL_NONE, so callers have to look at the status before using out.
int IfNode::evaluate(double& out) {
    if (!m_condition) {
        return EVAL_FAILED;
    }
    const int result = m_condition->evaluate(out);
    if (result == EVAL_FAILED) {
        return EVAL_FAILED;
    }
    // NaN counts as true.
    ParseNode* chosen = (result == EVAL_VALUE && out != 0.0) ? m_left.get() : m_right.get();
    return chosen != nullptr ? chosen->evaluate(out) : EVAL_NONE;
}

void IfNode::collectDependencies(const std::string& element, SourceDependencyTable& table) {
    if (m_condition) {
        m_condition->collectDependencies(element, table);
    }
    ParseNode::collectDependencies(element, table);
}

// Leaves out untouched, which keeps "no value" distinct from a value of 0.
int NopNode::evaluate(double&) {
    return EVAL_NONE;
}

// Only IdentNode uses the tables; the other kinds ignore them. An unknown kind gives null, which
// the caller has to check for.
std::unique_ptr<ParseNode> createParseNode(int nodeKind, int symbol, const char* text, RuleTables* tables) {
    switch (nodeKind) {
        case MATH_NODE:
            return std::make_unique<MathNode>(symbol, text);
        case COND_NODE:
            return std::make_unique<CondNode>(symbol, text);
        case NUMBER_NODE:
            return std::make_unique<NumberNode>(symbol, text);
        case IDENT_NODE:
            return std::make_unique<IdentNode>(symbol, text, tables);
        case IF_NODE:
            return std::make_unique<IfNode>(symbol, text);
        case NOP_NODE:
            return std::make_unique<NopNode>(symbol, text);
        default:
            return nullptr;
    }
}

// ExpressionLexer

namespace {

// Plain ranges keep the result independent of the locale, and bytes outside ASCII are never
// letters.
bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The longest text of a symbol in the token table.
constexpr std::size_t kLongestSymbol = 2;

}  // namespace

// Keeps a view, not a copy, so the text has to live until the last token is read. Setting
// TOKEN_END also lifts the invalid state left by an earlier text, which would otherwise stop next
// at once.
void ExpressionLexer::reset(std::string_view text) {
    m_input = text;
    m_cursor = 0;
    m_tokenStart = 0;
    m_kind = TOKEN_END;
    dropText();
}

void ExpressionLexer::dropText() {
    m_text.clear();
    m_holdsText = false;
}

void ExpressionLexer::next() {
    // An invalid token is final: the cursor does not move past it, and later calls keep reporting
    // it until reset.
    if (m_kind == TOKEN_INVALID) {
        return;
    }
    dropText();
    m_kind = TOKEN_INVALID;
    const std::size_t size = m_input.size();
    while (m_cursor < size && isSpace(m_input[m_cursor])) {
        ++m_cursor;
    }
    if (m_cursor >= size) {
        m_kind = TOKEN_END;
        return;
    }
    m_tokenStart = m_cursor;
    const char first = m_input[m_cursor];
    std::size_t end = m_cursor;
    if (isLetter(first)) {
        // A "-" inside a word belongs to the word, so "@a-1" refers to a name "a-1", and a
        // subtraction has to be written "@a - 1". An underscore is not part of a word and ends it.
        while (end < size && (isLetter(m_input[end]) || isDigit(m_input[end]) || m_input[end] == '-')) {
            ++end;
        }
        const std::string_view word = m_input.substr(m_cursor, end - m_cursor);
        const auto& table = tokenTable();
        auto it = table.find(word);
        m_kind = (it != table.end() && (it->second == TOKEN_IF || it->second == TOKEN_THEN ||
                                        it->second == TOKEN_ELSE || it->second == TOKEN_NOP))
                     ? it->second
                     : TOKEN_IDENT;
    } else if (isDigit(first)) {
        // Numbers have no sign and no exponent: "1e5" is read as the number 1 followed by the word
        // "e5", which the parser then rejects as extra symbols.
        const bool hex =
            first == '0' && end + 1 < size && (m_input[end + 1] == 'x' || m_input[end + 1] == 'X');
        if (hex) {
            end += 2;
        }
        while (end < size &&
               ((hex ? isHexDigit(m_input[end]) : isDigit(m_input[end])) || m_input[end] == '.')) {
            ++end;
        }
        m_kind = TOKEN_NUMBER;
    } else {
        std::size_t run = m_cursor;
        while (run < size && !isSpace(m_input[run]) && !isLetter(m_input[run]) && !isDigit(m_input[run])) {
            ++run;
        }
        const auto& table = tokenTable();
        std::size_t length = run - m_cursor < kLongestSymbol ? run - m_cursor : kLongestSymbol;
        // The longer match is tried first, so "<=" is not split into "<" and "=". For ")*" the two
        // characters match nothing, and the next round finds ")" and leaves "*" for the following
        // call.
        for (; length > 0; --length) {
            auto it = table.find(m_input.substr(m_cursor, length));
            if (it != table.end()) {
                m_kind = it->second;
                break;
            }
        }
        if (length == 0) {
            return;  // no token: the kind stays invalid and the cursor stays
        }
        end = m_cursor + length;
    }
    m_text.assign(m_input.data() + m_cursor, end - m_cursor);
    m_holdsText = true;
    m_cursor = end;
}

// ExpressionParser

namespace {

// One level of precedence: its operators, and the names that warnings use for it and for its
// operands.
struct BinaryLevel {
    const char* name;
    const char* operandName;
    int operators[6];
    int operatorCount;
};

// Ordered from the loosest binding to the tightest; binaryLevel takes the next row as the operand
// of the current one. Two things differ from C. The bit operators bind tighter than comparisons,
// so "6 & 4 == 4" is (6 & 4) == 4 and gives 1. And "&&" and "||" share a row, so "1 || 0 && 0" is
// (1 || 0) && 0 and gives 0.
constexpr BinaryLevel kLevels[] = {
    {"log_expr", "cond_expr", {TOKEN_AND, TOKEN_OR}, 2},
    {"cond_expr", "bit_expr", {TOKEN_LT, TOKEN_LE, TOKEN_EQ, TOKEN_NE, TOKEN_GE, TOKEN_GT}, 6},
    {"bit_expr", "shift_expr", {TOKEN_BIT_AND, TOKEN_BIT_OR, TOKEN_BIT_XOR}, 3},
    {"shift_expr", "pm_expr", {TOKEN_SHIFT_LEFT, TOKEN_SHIFT_RIGHT}, 2},
    {"pm_expr", "md_expr", {TOKEN_PLUS, TOKEN_MINUS}, 2},
    {"md_expr", "term_expr", {TOKEN_TIMES, TOKEN_DIVIDE}, 2},
};
constexpr int kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);

bool isOperatorOf(const BinaryLevel& level, int kind) {
    // The count bounds the search, because the slots after it are filled with zeros and stand for
    // no operator.
    for (int i = 0; i < level.operatorCount; ++i) {
        if (level.operators[i] == kind) {
            return true;
        }
    }
    return false;
}

void warnExpected(const char* rule, const char* what) {
    PW_WARNING("WARNING: %s expects %s!\n", rule, what);
}

// Leaves one level of nesting when it goes out of scope.
class NestingGuard {
  public:
    // Does not raise the count itself: it may be built only after enterNesting has returned true,
    // or the count would drop too far.
    explicit NestingGuard(int& nesting) : m_nesting(nesting) {}
    ~NestingGuard() { --m_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

  private:
    int& m_nesting;
};

// Makes node the parent of both operands.
std::unique_ptr<ParseNode> joinOperands(std::unique_ptr<ParseNode> node, std::unique_ptr<ParseNode> left,
                                        std::unique_ptr<ParseNode> right) {
    // The parents are set before the moves, which leave left and right empty. All three pointers
    // have to be non-null.
    left->setParent(node.get());
    right->setParent(node.get());
    node->setLeft(std::move(left));
    node->setRight(std::move(right));
    return node;
}

}  // namespace

ExpressionParser::ExpressionParser(RuleTables& tables, bool checkIdentifiers)
    : m_tables(tables), m_checkIdentifiers(checkIdentifiers) {}

ExpressionParser::~ExpressionParser() {
    if (m_lexer.holdsText()) {
        PW_INFO("INFO: Freeing tok %s\n", m_lexer.text().c_str());
    }
}

bool ExpressionParser::parse(const std::string& name, const std::string& text) {
    std::unique_ptr<ParseNode> tree = parseTree(text);
    if (!tree) {
        return false;
    }
    // Binding happens only after the whole text has parsed, so a faulty expression leaves the
    // earlier binding of the name in force.
    m_tables.bind(name, std::move(tree));
    return true;
}

std::unique_ptr<ParseNode> ExpressionParser::parseTree(const std::string& text) {
    // All state of the previous text is cleared here, so one parser can be used again even after a
    // failure. The scope is not part of that and stays set.
    m_lexer.reset(text);
    m_tokenHeld = false;
    m_nesting = 0;
    m_terms = 0;
    m_boundWarned = false;
    m_bound.clear();
    return topLevel();
}

// Reads a token only when none is held, so repeated calls look at the same one. This single token
// of lookahead is all the grammar needs.
int ExpressionParser::current() {
    if (!m_tokenHeld) {
        m_lexer.next();
        m_tokenHeld = true;
    }
    return m_lexer.kind();
}

void ExpressionParser::accept() {
    // Only marks the token as used. Its text stays in the lexer until the next call of current.
    m_tokenHeld = false;
}

std::unique_ptr<ParseNode> ExpressionParser::makeNode(int tokenKind, const char* text) {
    const bool term = tokenKind == TOKEN_NUMBER || tokenKind == TOKEN_IDENT || tokenKind == TOKEN_NOP;
    // A flat sum such as 1 + 1 + 1 adds one level to the tree for each operator without any
    // nesting, so the bound on terms is what limits how deep evaluation and destruction recurse
    // there. Operators need no count of their own, since each has to be followed by another
    // operand.
    if (term && m_terms >= kMaxTerms) {
        if (!m_boundWarned) {
            PW_WARNING("WARNING: expression has more than %d terms (numbers, @names and nop)!\n", kMaxTerms);
            m_boundWarned = true;
            m_bound = "has more than " + std::to_string(kMaxTerms) +
                      " terms (numbers, @names and nop), the most an expression may hold";
        }
        return nullptr;
    }
    m_terms += term ? 1 : 0;
    return createParseNode(nodeKindForToken(tokenKind), tokenKind, text != nullptr ? text : m_lexer.text().c_str(),
                           &m_tables);
}

void ExpressionParser::expects(const char* rule, const char* what) const {
    // Once a bound has been exceeded, each level the parser unwinds through would add a warning of
    // its own; they are held back so that the real cause stands alone.
    if (!m_boundWarned) {
        warnExpected(rule, what);
    }
}

bool ExpressionParser::enterNesting() {
    // Limits the recursion of the parser. Both parentheses and "if" count, and so does each "if"
    // in a chain of "else if", because the outer statements are still open at that point.
    if (m_nesting >= kMaxNesting) {
        if (!m_boundWarned) {
            PW_WARNING("WARNING: expression nests deeper than %d levels!\n", kMaxNesting);
            m_boundWarned = true;
            m_bound = "nests deeper than " + std::to_string(kMaxNesting) + " levels, the deepest an expression may nest";
        }
        return false;
    }
    ++m_nesting;
    return true;
}

std::unique_ptr<ParseNode> ExpressionParser::topLevel() {
    std::unique_ptr<ParseNode> tree = branch();
    if (!tree) {
        return nullptr;
    }
    // The whole text has to be used up: "1 2" parses as 1 and is then refused because of the 2. An
    // invalid token holds no text, hence the placeholder in the warning.
    if (current() != TOKEN_END) {
        PW_WARNING("WARNING: extra symbols at end of production: %s\n",
                   current() == TOKEN_INVALID ? "<EMPTY>" : m_lexer.text().c_str());
        return nullptr;
    }
    return tree;
}

// An "if" can stand only at the start of the text or right after "then" or "else". Operands,
// conditions and the inside of parentheses go straight to binaryLevel, which does not accept it.
std::unique_ptr<ParseNode> ExpressionParser::branch() {
    if (current() == TOKEN_IF) {
        std::unique_ptr<ParseNode> statement = ifStatement();
        if (statement) {
            return statement;
        }
        // The statement failed after its "if": go on from where it stopped.
    }
    return binaryLevel(0);
}

std::unique_ptr<ParseNode> ExpressionParser::ifStatement() {
    if (!enterNesting()) {
        accept();
        return nullptr;
    }
    NestingGuard guard(m_nesting);
    std::unique_ptr<ParseNode> node = makeNode(TOKEN_IF);
    accept();
    if (!node) {
        return nullptr;
    }
    std::unique_ptr<ParseNode> condition = binaryLevel(0);
    if (!condition) {
        expects("if stmt", "valid expr");
        return nullptr;
    }
    if (current() != TOKEN_THEN) {
        expects("if stmt", "THEN");
        return nullptr;
    }
    accept();
    std::unique_ptr<ParseNode> thenBranch = branch();
    if (!thenBranch) {
        expects("if stmt", "stmt after \"THEN\"");
        return nullptr;
    }
    std::unique_ptr<ParseNode> elseBranch;
    // An "else" goes to the nearest open "if", as the inner statement gets to look for it first:
    // in "if @a then if @b then 1 else 2" the 2 belongs to @b.
    if (current() == TOKEN_ELSE) {
        accept();
        elseBranch = branch();
        if (!elseBranch) {
            expects("if stmt", "valid \"THEN\" statement");
            return nullptr;
        }
    } else {
        // A missing "else" acts like "else nop", so a false condition gives EVAL_NONE. The node
        // also gives joinOperands the right side it needs, and it is not counted as a term.
        elseBranch = createParseNode(NOP_NODE, TOKEN_NOP, "nop");
    }
    // The cast holds because makeNode turns TOKEN_IF into an IfNode. The condition is attached
    // first, as node is moved away in the next statement.
    auto* ifNode = static_cast<IfNode*>(node.get());
    ifNode->setCondition(std::move(condition));
    return joinOperands(std::move(node), std::move(thenBranch), std::move(elseBranch));
}

std::unique_ptr<ParseNode> ExpressionParser::binaryLevel(int levelIndex) {
    const BinaryLevel& level = kLevels[levelIndex];
    auto operand = [this, levelIndex]() {
        return levelIndex + 1 < kLevelCount ? binaryLevel(levelIndex + 1) : termExpr();
    };
    std::unique_ptr<ParseNode> tree = operand();
    if (!tree) {
        expects(level.name, level.operandName);
        return nullptr;
    }
    // Joining the tree so far as the left side makes operators of one level group from the left:
    // "10 - 4 - 3" becomes (10 - 4) - 3, which is 3, not 9.
    while (isOperatorOf(level, current())) {
        std::unique_ptr<ParseNode> node = makeNode(current());
        accept();
        // Without a node the operand is not parsed at all, and both cases end in the same failure.
        std::unique_ptr<ParseNode> right = node ? operand() : nullptr;
        if (!right) {
            expects(level.name, level.operandName);
            return nullptr;
        }
        tree = joinOperands(std::move(node), std::move(tree), std::move(right));
    }
    return tree;
}

std::unique_ptr<ParseNode> ExpressionParser::termExpr() {
    switch (current()) {
        case TOKEN_AT: {
            accept();
            // A keyword after "@" is no name, so "@if" is refused. Blanks between "@" and the name
            // do no harm, as the lexer skips them.
            if (current() != TOKEN_IDENT) {
                PW_WARNING("WARNING: unexpected symbol %d\n", TOKEN_IDENT);
                expects("term_expr", "ident");
                return nullptr;
            }
            // The scope may replace the name as written by another key. The check below and the
            // new node use that key, while the warning shows the text the user wrote.
            std::string key = m_lexer.text();
            if (m_scope != nullptr && !m_scope->resolve(m_lexer.text(), key)) {
                expects("term_expr", "ident");
                return nullptr;
            }
            if (m_checkIdentifiers && !m_tables.isKey(key)) {
                PW_WARNING("WARNING: Identifier %s NOT already defined?!\n", m_lexer.text().c_str());
                expects("term_expr", "ident");
                return nullptr;
            }
            std::unique_ptr<ParseNode> node = makeNode(TOKEN_IDENT, key.c_str());
            accept();
            return node;
        }
        case TOKEN_LPAREN: {
            if (!enterNesting()) {
                expects("term_expr", "expr");
                return nullptr;
            }
            NestingGuard guard(m_nesting);
            accept();
            // The inner tree is returned without a node for the parentheses; they only shape the
            // tree.
            std::unique_ptr<ParseNode> inner = binaryLevel(0);
            if (!inner) {
                expects("term_expr", "expr");
                return nullptr;
            }
            if (current() != TOKEN_RPAREN) {
                expects("term_expr", ")");
                return nullptr;
            }
            accept();
            return inner;
        }
        case TOKEN_NOP:
        case TOKEN_NUMBER: {
            std::unique_ptr<ParseNode> node = makeNode(current());
            accept();
            return node;
        }
        // A sign ends up here, as there is no unary minus: "-5" is refused and has to be written
        // "0 - 5". A name without "@" is refused as well.
        default:
            expects("term_expr", "number");
            return nullptr;
    }
}
