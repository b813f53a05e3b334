#include "server/object_map.h"

#include "server/class_factory.h"
#include "server/extension_creator.h"
#include "server/module.h"

namespace {
LPCWSTR NoDescription() { return nullptr; }
const ComponentCategoryEntry* NoCategories() { return nullptr; }
void NoStartStopWork(BOOL) {}
// The Explorer command is declared by the package's manifest, never in the
// registry: registration writes for it nothing at all.
HRESULT NoRegistration(BOOL) { return S_OK; }
}  // namespace

ObjectMapEntry ObjectMap[] = {
    {&CLSID_ScanMenuExt, UpdateClassRegistration, CreateFactoryObject, CreateExtensionNoOuter, nullptr, 0,
     NoDescription, NoCategories, NoStartStopWork},
    {&CLSID_ScanCommand, NoRegistration, CreateFactoryObject, CreateCommandNoOuter, nullptr, 0, NoDescription,
     NoCategories, NoStartStopWork},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
};
