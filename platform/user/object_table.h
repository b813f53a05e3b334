// The live objects of one kind of user handle (menus, GDI objects), inside
// the platform library only. A handle is its object's own address, unique
// while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/win32/kernel.h"

namespace qvp {

template <class Handle, class Object>
class CObjectTable {
public:
    // The process's table of this kind. Never destroyed: objects may be
    // freed from static destructors.
    static CObjectTable& Process() {
        static CObjectTable* table = new CObjectTable;
        return *table;
    }

    // Every other member expects this lock held.
    std::mutex& Lock() { return lock_; }

    // The handle of a new object made from `object`; NULL with
    // ERROR_NOT_ENOUGH_MEMORY when memory runs out.
    Handle Add(Object object) {
        try {
            auto owned = std::make_unique<Object>(std::move(object));
            Handle handle = reinterpret_cast<Handle>(owned.get());
            objects_.emplace(handle, std::move(owned));
            return handle;
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }

    // The live object of a handle; NULL for NULL or a handle not live.
    Object* Find(Handle handle) const {
        auto found = objects_.find(handle);
        return handle == nullptr || found == objects_.end() ? nullptr : found->second.get();
    }

    // Takes the object out of the table: its handle is no longer live.
    std::unique_ptr<Object> Take(Handle handle) {
        auto found = objects_.find(handle);
        if (handle == nullptr || found == objects_.end()) return nullptr;
        std::unique_ptr<Object> object = std::move(found->second);
        objects_.erase(found);
        return object;
    }

    LONG Count() const { return static_cast<LONG>(objects_.size()); }

private:
    std::mutex lock_;
    std::unordered_map<Handle, std::unique_ptr<Object>> objects_;
};

}  // namespace qvp
