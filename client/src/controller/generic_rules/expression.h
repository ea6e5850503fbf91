// The expression language of the generic metric rules: its lexer, its recursive-descent
// parser, the parse tree with its evaluation on doubles, and the tables through which
// identifiers are resolved (RuleTables).
//
// An expression combines numbers, references to named values ("@name": message values,
// constants, the clock frequency, other rule elements), the operators
//   && ||   < <= == != >= >   & | ^   << >>   + -   * /
// (from the loosest to the tightest level, every level left-associative), parentheses,
// "nop" (no value) and, at the top or as a branch, "if <expr> then <branch> [else <branch>]".
//
// Evaluation writes a double and returns EVAL_VALUE, EVAL_NONE when the expression has
// no value for this sample, or EVAL_FAILED. It allocates nothing: numbers are converted
// when they are made, and an identifier finds its table entry once, at its first
// evaluation after the tables were last emptied.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

class ParseNode;
class RuleTables;

// Token kinds yielded by the lexer.
enum TokenKind : int {
    TOKEN_END = 0,
    TOKEN_INVALID = 1,
    TOKEN_IF = 2,
    TOKEN_THEN = 3,
    TOKEN_ELSE = 4,
    TOKEN_LPAREN = 5,
    TOKEN_RPAREN = 6,
    TOKEN_PLUS = 7,
    TOKEN_MINUS = 8,
    TOKEN_TIMES = 9,
    TOKEN_DIVIDE = 10,
    TOKEN_AT = 11,
    TOKEN_LE = 12,
    TOKEN_GE = 13,
    TOKEN_LT = 14,
    TOKEN_GT = 15,
    TOKEN_BIT_AND = 16,
    TOKEN_BIT_OR = 17,
    TOKEN_BIT_XOR = 18,
    TOKEN_AND = 19,
    TOKEN_OR = 20,
    TOKEN_EQ = 21,
    TOKEN_NE = 22,
    TOKEN_SHIFT_LEFT = 23,
    TOKEN_SHIFT_RIGHT = 24,
    TOKEN_NOP = 25,
    TOKEN_NUMBER = 26,
    TOKEN_IDENT = 27,
};

// Kinds of parse-tree nodes.
enum NodeKind : int {
    MATH_NODE = 0,
    COND_NODE = 1,
    NUMBER_NODE = 2,
    IDENT_NODE = 3,
    IF_NODE = 4,
    NOP_NODE = 5,
};

// Results of ParseNode::evaluate.
enum EvalResult : int {
    EVAL_FAILED = 0,
    EVAL_VALUE = 1,
    EVAL_NONE = 2,
};

// The keywords and symbols of the language (kinds 2 to 25), by their text.
const std::map<std::string, int, std::less<>>& tokenTable();

// The node kind that a token of the given kind makes, or -1 when it makes none.
int nodeKindForToken(int tokenKind);

// A double as the bitwise and shift operators see it: [0, 2^64) truncated toward zero,
// (-2^63, 0) as the two's complement of its truncated value, anything else (NaN, 2^64 and
// above, -2^63 and below) 2^63.
uint64_t toUnsigned64(double value);

// The source dependency table: for each message value name, the rule elements whose value
// depends on it, directly or through other elements.
using SourceDependencyTable = std::map<std::string, std::set<std::string>>;

// One name of the identifier table and what is bound to it (nothing yet, a value, a parse
// tree or a rule element). An entry stays where it is until the table is emptied.
struct IdentifierEntry {
    ParseNode* node = nullptr;
    bool elementNode = false;  // node belongs to its element, not to the table
};

// The identifier table and the source dependency table of one rule set. The rule set owns
// one object, passes it to everything that parses or evaluates its rules, and empties it
// (reset) before it builds its rules again.
class RuleTables {
  public:
    RuleTables();
    ~RuleTables();
    RuleTables(const RuleTables&) = delete;
    RuleTables& operator=(const RuleTables&) = delete;

    // The entry of a name, or null when the name is no key.
    IdentifierEntry* find(std::string_view name);
    // True when the name is a key (with or without a binding).
    bool isKey(std::string_view name) const;
    // The entry of a name, made with no binding when the name is no key yet.
    IdentifierEntry& enter(const std::string& name);

    // Binds the node (which the table then owns) under the name. The node bound there
    // before is deleted unless it is a rule element's.
    void bind(const std::string& name, std::unique_ptr<ParseNode> node);
    // Binds a rule element's own node; the element keeps it.
    void bindElement(const std::string& name, ParseNode* element);
    // Drops the binding of an element that goes away, if it is still bound.
    void unbindElement(const std::string& name, const ParseNode* element);
    // Makes the entry's value the number: a number node that the table owns is changed in
    // place, anything else is replaced by a new number node (made once).
    void setValue(IdentifierEntry& entry, double value);
    // Parses the text as a C number (strtod: decimal or "0x" hexadecimal, reading stops at
    // the first character that does not fit, no number gives 0) and sets it as above.
    void setValueText(IdentifierEntry& entry, const char* text);

    // Deletes every node bound in the identifier table except element nodes, and empties
    // it. Entries handed out before are gone; identifiers find theirs again.
    void releaseIdentifierTable();
    // Increases whenever entries are dropped, so that cached entries can be checked.
    uint64_t generation() const { return m_generation; }
    // Increases whenever a value or a binding changes (a sample's values set, a rule bound,
    // the table emptied): a result computed at one stamp holds until the stamp moves.
    uint64_t valueStamp() const { return m_valueStamp; }

    SourceDependencyTable& sourceDependencies() { return m_sources; }
    const SourceDependencyTable& sourceDependencies() const { return m_sources; }
    // The set of a message value name becomes empty (made when needed).
    void resetSource(const std::string& name);

    // Empties both tables, as at the start of a post-processing.
    void reset();

  private:
    std::map<std::string, IdentifierEntry, std::less<>> m_identifiers;
    SourceDependencyTable m_sources;
    uint64_t m_generation = 1;
    uint64_t m_valueStamp = 1;
};

// Empties the identifier table of the tables (see RuleTables::releaseIdentifierTable).
void releaseIdentifierTable(RuleTables& tables);

// A node of a parse tree. Operands and branches are owned by their parent node.
class ParseNode {
  public:
    ParseNode(int nodeKind, int symbol, const char* text);
    virtual ~ParseNode();
    ParseNode(const ParseNode&) = delete;
    ParseNode& operator=(const ParseNode&) = delete;

    // Visits the children depth first; does nothing else.
    virtual void walk();
    // Writes the value to out: EVAL_VALUE, EVAL_NONE (no value, out untouched) or EVAL_FAILED.
    virtual int evaluate(double& out) = 0;
    // Records in the table, for the element, the message values this tree depends on
    // (children first; see IdentNode).
    virtual void collectDependencies(const std::string& element, SourceDependencyTable& table);

    int nodeKind() const { return m_nodeKind; }
    int symbol() const { return m_symbol; }
    const std::string& text() const { return m_text; }
    ParseNode* parent() const { return m_parent; }
    ParseNode* left() const { return m_left.get(); }
    ParseNode* right() const { return m_right.get(); }

    void setParent(ParseNode* parent) { m_parent = parent; }
    void setLeft(std::unique_ptr<ParseNode> node) { m_left = std::move(node); }
    void setRight(std::unique_ptr<ParseNode> node) { m_right = std::move(node); }

  protected:
    const int m_nodeKind;
    const int m_symbol;
    std::string m_text;
    ParseNode* m_parent = nullptr;
    std::unique_ptr<ParseNode> m_left;
    std::unique_ptr<ParseNode> m_right;
};

// + - * / & | ^ && || << >>
class MathNode : public ParseNode {
  public:
    MathNode(int symbol, const char* text) : ParseNode(MATH_NODE, symbol, text) {}
    int evaluate(double& out) override;
};

// <= >= < > == !=
class CondNode : public ParseNode {
  public:
    CondNode(int symbol, const char* text) : ParseNode(COND_NODE, symbol, text) {}
    int evaluate(double& out) override;
};

// A number. Its text is converted once, as strtod reads it; setValue changes the number
// in place (the text stays what the node was made from).
class NumberNode : public ParseNode {
  public:
    NumberNode(int symbol, const char* text);
    int evaluate(double& out) override;
    double value() const { return m_value; }
    void setValue(double value) { m_value = value; }

  private:
    double m_value;
};

// A reference to a name of the identifier table; evaluates what is bound there.
class IdentNode : public ParseNode {
  public:
    IdentNode(int symbol, const char* text, RuleTables* tables);
    int evaluate(double& out) override;
    // A message value name gets the element; any other name passes on the message values
    // that the element it names has got so far.
    void collectDependencies(const std::string& element, SourceDependencyTable& table) override;

  protected:
    // The entry of the name (made with no binding when absent), found once per table
    // generation.
    IdentifierEntry& entry();

  private:
    RuleTables* m_tables;
    IdentifierEntry* m_entry = nullptr;
    uint64_t m_generation = 0;
};

// if condition then left else right.
class IfNode : public ParseNode {
  public:
    IfNode(int symbol, const char* text) : ParseNode(IF_NODE, symbol, text) {}
    ~IfNode() override;
    void walk() override;
    int evaluate(double& out) override;
    void collectDependencies(const std::string& element, SourceDependencyTable& table) override;

    ParseNode* condition() const { return m_condition.get(); }
    void setCondition(std::unique_ptr<ParseNode> node) { m_condition = std::move(node); }

  private:
    std::unique_ptr<ParseNode> m_condition;
};

// "nop": no value.
class NopNode : public ParseNode {
  public:
    NopNode(int symbol, const char* text) : ParseNode(NOP_NODE, symbol, text) {}
    int evaluate(double& out) override;
};

// A node of the given kind with a copy of the text (may be null), no parent and no
// children; null for an unknown kind. Identifier nodes resolve their name in tables.
std::unique_ptr<ParseNode> createParseNode(int nodeKind, int symbol, const char* text,
                                           RuleTables* tables = nullptr);

// Where the "@name" references of one feature's rules are looked up. A value that the
// messages of several features carry is bound once per feature: the scope gives a rule its
// own feature's binding.
class NameScope {
  public:
    virtual ~NameScope() = default;
    // Writes the identifier-table key of the name. False, after an ERROR line, when the name
    // cannot be told apart: several features carry it and the rule's feature does not.
    virtual bool resolve(const std::string& name, std::string& key) const = 0;
};

// Splits an expression text into tokens, one per call of next().
class ExpressionLexer {
  public:
    // Starts over at the beginning of the text (which must outlive the lexing); no token.
    void reset(std::string_view text);
    // Reads the next token: its kind becomes current, with its text for kinds from 2 on.
    // Once a character forms no token, the kind stays TOKEN_INVALID.
    void next();

    int kind() const { return m_kind; }
    // The current token's text; holdsText() is false for the end, an invalid token and
    // before the first token.
    const std::string& text() const { return m_text; }
    bool holdsText() const { return m_holdsText; }
    void dropText();

  private:
    std::string_view m_input;
    std::size_t m_cursor = 0;
    std::size_t m_tokenStart = 0;
    int m_kind = TOKEN_END;
    std::string m_text;
    bool m_holdsText = false;
};

// Parses expression texts into trees. With the identifier check on (the default), every
// "@name" must already be a key of the identifier table.
class ExpressionParser {
  public:
    // Bounds of an expression: nesting of parentheses and if-statements, and terms (the
    // numbers, "@name" references and "nop" it is made of). Operators join terms, so the
    // nodes of a tree are bounded too: fewer operators than terms, one "if" per nesting level.
    static constexpr int kMaxNesting = 64;
    static constexpr int kMaxTerms = 4096;

    explicit ExpressionParser(RuleTables& tables, bool checkIdentifiers = true);
    // Logs "Freeing tok" when the lexer still holds a token text.
    ~ExpressionParser();
    ExpressionParser(const ExpressionParser&) = delete;
    ExpressionParser& operator=(const ExpressionParser&) = delete;

    void setIdentifierCheck(bool on) { m_checkIdentifiers = on; }
    // References are looked up through the scope (not owned; null: by their names).
    void setScope(const NameScope* scope) { m_scope = scope; }

    // Parses the text and, on success, binds the tree under the name. On failure nothing
    // is bound and the warnings name what was missing.
    bool parse(const std::string& name, const std::string& text);
    // Parses the text into a tree without binding it; null on failure.
    std::unique_ptr<ParseNode> parseTree(const std::string& text);
    // The bound the last parse's text passed, said as what the text does ("has more than 4096
    // terms (numbers, @names and nop), the most an expression may hold"); empty when the text
    // kept within the bounds.
    const std::string& boundPassed() const { return m_bound; }

  private:
    int current();
    void accept();
    // A node of the current token, or with the text given.
    std::unique_ptr<ParseNode> makeNode(int tokenKind, const char* text = nullptr);
    std::unique_ptr<ParseNode> topLevel();
    std::unique_ptr<ParseNode> ifStatement();
    std::unique_ptr<ParseNode> branch();
    std::unique_ptr<ParseNode> binaryLevel(int level);
    std::unique_ptr<ParseNode> termExpr();
    bool enterNesting();
    // Warns that the rule expects what; silent once a bound has stopped the parse, whose
    // warning is then the reason.
    void expects(const char* rule, const char* what) const;

    RuleTables& m_tables;
    bool m_checkIdentifiers;
    const NameScope* m_scope = nullptr;
    ExpressionLexer m_lexer;
    bool m_tokenHeld = false;
    int m_nesting = 0;
    int m_terms = 0;
    bool m_boundWarned = false;
    std::string m_bound;
};
