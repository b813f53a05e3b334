// The state of one script run: a parse position and the registrar whose
// replacement variables the script may reference. Its operations are the
// expansion, the token reader, the top-level pass, the key-tree walk and
// the value writer.
#pragma once

#include "platform/win32.h"

class CRegistrar;
class CKeyHandle;

// One token buffer holds at most this many UTF-16 units, terminator included;
// a token holds at most 4094 units (the last unit is never used).
constexpr size_t kTokenBufferSize = 4096;

class CScriptParser {
public:
    explicit CScriptParser(CRegistrar* registrar);
    ~CScriptParser();
    CScriptParser(const CScriptParser&) = delete;
    CScriptParser& operator=(const CScriptParser&) = delete;

    // ---- expansion, tokens, top-level pass (registrar/expansion.cpp, script_tokens.cpp,
    //      top_level_pass.cpp; construction in script_parser.cpp) ----
    HRESULT ExpandVariables(LPCWSTR script, LPWSTR* expanded);
    HRESULT ReadToken(LPWSTR token);  // token: a buffer of kTokenBufferSize units
    void SkipBlanks();
    HRESULT RunScript(LPCWSTR script, BOOL registering);

    // ---- key-tree walk and values (registrar/key_walk.cpp, value_writer.cpp) ----
    HRESULT WalkKeyBlock(LPWSTR token, HKEY parent, BOOL registering, BOOL parentAbsent);
    HRESULT DiscardAssignment(LPWSTR token);
    HRESULT WriteValue(CKeyHandle& key, LPCWSTR valueName, LPWSTR token);
    // Reads a value assignment as WriteValue does and refuses what it would
    // refuse before writing (letter, "B" length, "D" number), writing nothing.
    HRESULT CheckValue(LPWSTR token);
    static BOOL ValueTypeFromLetter(LPCWSTR letter, WORD* valueTypeTag);

    LPCWSTR Position = nullptr;
    CRegistrar* Registrar = nullptr;

private:
    // Members of the walk and value writer go here (owned by key_walk.cpp /
    // value_writer.cpp); buffers that the recursive walk needs live in the
    // parser, not in the walk's frames.

    // One item of a block in each pass (key_walk.cpp).
    HRESULT RegisterItem(LPWSTR token, HKEY parent, CKeyHandle& current, BOOL parentAbsent);
    HRESULT UnregisterItem(LPWSTR token, HKEY parent, CKeyHandle& current, BOOL parentAbsent);
    // ReadToken into the walk's token buffer, noting where the token began so
    // that a key's name can be read again after its nested block.
    HRESULT ReadItemToken(LPWSTR token);
    // After "Val": the value's name into WalkName, then the token after it,
    // which must be the "=" of its assignment.
    HRESULT ReadValueItem(LPWSTR token);
    // The letter and text of a value assignment into ValueText, refused as
    // every pass refuses them before a write: an unknown letter, a "D" text
    // that is no number (converted into *number), a "B" text of odd length
    // (value_writer.cpp).
    HRESULT ReadAssignment(WORD* valueTypeTag, ULONG* number);
    // One root block in the register pass (top_level_pass.cpp).
    HRESULT RegisterBlock(LPWSTR token, HKEY root);

    LPCWSTR ItemTokenStart = nullptr;
    int WalkDepth = 0;
    // "Val" names, and key names read again for their deletion.
    WCHAR WalkName[kTokenBufferSize];
    // The value writer's letter and value text; the text read over by
    // DiscardAssignment.
    WCHAR ValueText[kTokenBufferSize];
    // Inline area of the "B" and "M" conversions.
    alignas(8) BYTE ValueConversion[256];
};
