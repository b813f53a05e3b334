// The module's registration operations. Registration is not served yet:
// these slots refuse until the registration entry points exist.
#include "server/module.h"

HRESULT CServerModule::AddModuleReplacements(IScriptRegistrar*) { return E_NOTIMPL; }

HRESULT CServerModule::RunModuleScriptById(UINT, BOOL, const ReplacementPair*) { return E_NOTIMPL; }

HRESULT CServerModule::RunModuleScriptByName(LPCWSTR, BOOL, const ReplacementPair*) { return E_NOTIMPL; }

HRESULT UpdateClassRegistration(BOOL doRegister) { return ServerModule.RunModuleScriptById(101, doRegister, nullptr); }
