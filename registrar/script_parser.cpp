/*
 * Keeps the registrar pointer without owning it; RunScript sets Position later.
 */
#include "registrar/script_parser.h"

CScriptParser::CScriptParser(CRegistrar* registrar) : Registrar(registrar) {}

CScriptParser::~CScriptParser() = default;
