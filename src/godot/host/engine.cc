/*
 * Runs one extension library inside this process and keeps the engine-side state it works on.
 * load_library and load_entry both end in run_entry, which creates library_ and then raises the
 * initialization level; unload undoes this in reverse. Each object is an ObjectRecord owned by
 * objects_ under its id, while by_instance_ maps instance pointers to the same records without
 * owning them, so the two must change together. construct makes a record, set_instance binds the
 * instance and its class, and destroy removes both. Code that calls into the library holds ids
 * rather than pointers, because callbacks may free objects.
 */
#include "godot/host/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "godot/host/interface_functions.h"
#include "godot/host/multiplayer_loop.h"
#include "godot/interface.h"
#include "godot/object.h"

namespace godot::host {
namespace {

Engine* g_current = nullptr;
uint64_t g_next_id = 1;  // ids stay unique across engines, so a stale handle never finds a new object

}  // namespace

// Exists only once an entry has accepted the engine, so a null library_ means nothing is loaded.
// dl_handle stays null for an entry linked into the program, and level -1 means no level has run
// yet.
struct Engine::Library {
  std::string name;
  void* dl_handle = nullptr;
  GDExtensionInitialization initialization{};
  int level = -1;  // highest level initialized
};

const char* to_string(OutputKind kind) {
  switch (kind) {
    case OutputKind::kPrint:
      return "print";
    case OutputKind::kError:
      return "error";
    case OutputKind::kWarning:
      return "warning";
  }
  return "unknown";
}

Engine::Engine() {
  if (g_current != nullptr) {
    std::fprintf(stderr, "FATAL: a second godot::host::Engine was created while one exists\n");
    std::abort();
  }
  // Set before the binding is loaded, so that current() already answers if an interface function
  // is called from here on.
  g_current = this;
  set_version(4, 6, 0);
  // The host's own copy of the binding talks to this engine too, so its objects print their class.
  godot::internal::load_interface(&get_proc_address);
}

Engine::~Engine() {
  // Must come first: freeing instances and deinitializing levels runs code that may still call the
  // engine through the interface table and current(), both of which are cleared below.
  unload();
  godot::internal::gdextension_interface = godot::internal::Interface();
  g_current = nullptr;
}

Engine* Engine::current() { return g_current; }

void Engine::set_version(uint32_t major, uint32_t minor, uint32_t patch) {
  version_[0] = major, version_[1] = minor, version_[2] = patch;
  version_string_ = "Godot Engine v" + std::to_string(major) + "." + std::to_string(minor) + "." +
                    std::to_string(patch) + ".stable (host model)";
  // Both this record and the result of version() point into version_string_ without copying it, so
  // the record is rebuilt whenever the string changes, and pointers from an earlier version() call
  // do not outlive the next set_version.
  legacy_ = GDExtensionLegacyInterface{major, minor, patch, version_string_.c_str(), &legacy_print_error};
}

GDExtensionGodotVersion Engine::version() const {
  return GDExtensionGodotVersion{version_[0], version_[1], version_[2], version_string_.c_str()};
}

Error Engine::load_library(const std::string& path, const std::string& entry_symbol,
                           GDExtensionInitializationLevel up_to) {
  if (library_ != nullptr) {
    report_error("A library is already loaded.");
    return ERR_ALREADY_IN_USE;
  }
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call.
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries opened afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    report_error("Can't open dynamic library: " + path + ". Error: " + dlerror());
    return ERR_CANT_OPEN;
  }
  void* symbol = dlsym(handle, entry_symbol.c_str());
  if (symbol == nullptr) {
    report_error("GDExtension entry point '" + entry_symbol + "' not found in library " + path + ".");
    dlclose(handle);
    return ERR_CANT_OPEN;
  }
  Error err = run_entry(reinterpret_cast<GDExtensionInitializationFunction>(symbol), entry_symbol, up_to);
  // A refused entry leaves library_ null, so closing the handle is all the cleanup left to do
  // here. On success library_ exists and takes over the handle, which unload closes.
  if (err != OK) {
    dlclose(handle);
    return err;
  }
  library_->dl_handle = handle;
  return OK;
}

Error Engine::load_entry(GDExtensionInitializationFunction entry, const std::string& name,
                         GDExtensionInitializationLevel up_to) {
  if (library_ != nullptr) {
    report_error("A library is already loaded.");
    return ERR_ALREADY_IN_USE;
  }
  return run_entry(entry, name, up_to);
}

// The version decides what the entry receives: 4.0.3 gets the address of legacy_, 4.1.0 gets
// get_proc_address. set_version therefore has to be called before loading.
Error Engine::run_entry(GDExtensionInitializationFunction entry, const std::string& name,
                        GDExtensionInitializationLevel up_to) {
  // An engine of the 4.0 series passed its interface record where later ones pass the function.
  GDExtensionInterfaceGetProcAddress get_proc =
      version_[0] == 4 && version_[1] == 0
          ? reinterpret_cast<GDExtensionInterfaceGetProcAddress>(reinterpret_cast<void*>(&legacy_))
          : &get_proc_address;
  GDExtensionInitialization initialization{};
  GDExtensionBool ok = entry(get_proc, library_token(), &initialization);
  // Both callbacks are required because initialize_to and unload call them without a check.
  // Classes the entry registered before it failed are dropped, since no unload will follow to do
  // it.
  if (!ok || initialization.initialize == nullptr || initialization.deinitialize == nullptr) {
    report_error("GDExtension initialization function '" + name + "' returned an error.");
    classes_.remove_library(library_token());
    return ERR_CANT_CREATE;
  }
  library_ = std::make_unique<Library>();
  library_->name = name;
  library_->initialization = initialization;
  // Needs library_ in place, as initialize_to returns at once without it.
  initialize_to(up_to);
  return OK;
}

void Engine::initialize_to(GDExtensionInitializationLevel level) {
  if (library_ == nullptr) return;
  const GDExtensionInitialization& init = library_->initialization;
  // Continues from the level already reached and never repeats one. From -1, a request for SCENE
  // (2) runs 0, 1 and 2; a later request for EDITOR (3) runs only 3, and a request for a lower
  // level does nothing. The counter rises before the callback, so initialized_level() already
  // names the level being set up.
  while (library_->level < static_cast<int>(level) && library_->level < GDEXTENSION_INITIALIZATION_EDITOR) {
    library_->level++;
    init.initialize(init.userdata, static_cast<GDExtensionInitializationLevel>(library_->level));
  }
}

void Engine::unload() {
  if (library_ == nullptr) return;
  // Objects go while the library is still fully initialized: their free functions are library
  // code, and their records point at class records that are removed further down.
  free_all_objects();
  const GDExtensionInitialization& init = library_->initialization;
  for (; library_->level >= 0; library_->level--) {
    init.deinitialize(init.userdata, static_cast<GDExtensionInitializationLevel>(library_->level));
  }
  for (const String& name : classes_.remove_library(library_token())) {
    report_error("Class '" + name.std_str() + "' was still registered when its library unloaded.");
  }
  // Closed only after the last call into the library, since dlclose may unmap its code.
  if (library_->dl_handle != nullptr) dlclose(library_->dl_handle);
  library_.reset();
}

GDExtensionInitializationLevel Engine::minimum_initialization_level() const {
  return library_ == nullptr ? GDEXTENSION_INITIALIZATION_CORE : library_->initialization.minimum_initialization_level;
}

int Engine::initialized_level() const { return library_ == nullptr ? -1 : library_->level; }

void Engine::write_output(OutputKind kind, const std::string& text) {
  // Held across both the store and the echo, so lines from several threads appear in the same
  // order in output_ and on the streams. The mutex is not recursive, so nothing called under it
  // may write output.
  std::lock_guard<std::mutex> lock(output_mutex_);
  output_.emplace_back(kind, text);
  if (!echo_) return;
  if (kind == OutputKind::kPrint) {
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "%s: %s\n", kind == OutputKind::kError ? "ERROR" : "WARNING", text.c_str());
  }
}

std::vector<std::string> Engine::output(OutputKind kind) const {
  std::lock_guard<std::mutex> lock(output_mutex_);
  std::vector<std::string> lines;
  for (const auto& [k, text] : output_) {
    if (k == kind) lines.push_back(text);
  }
  return lines;
}

void Engine::clear_output() {
  std::lock_guard<std::mutex> lock(output_mutex_);
  output_.clear();
}

bool Engine::class_overrides(const String& cls, const String& virtual_name) const {
  return classes_.get_virtual(cls, virtual_name.utf8().get_data()) != nullptr;
}

// Objects.

ObjectRecord* Engine::record(uint64_t id) {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : it->second.get();
}

ObjectRecord* Engine::record_of(const Object* instance) {
  auto it = by_instance_.find(instance);
  return it == by_instance_.end() ? nullptr : it->second;
}

// Makes a bare record with no instance and a reference count of 0. Extension classes are refused
// because an object starts as a native class and takes on the extension class later, in
// set_instance.
ObjectRecord* Engine::construct(const String& native_class) {
  const ClassRecord* c = classes_.find(native_class);
  if (c == nullptr || c->is_extension) {
    report_error("Cannot construct an object of unknown native class '" + native_class.std_str() + "'.");
    return nullptr;
  }
  auto r = std::make_unique<ObjectRecord>();
  r->id = g_next_id++;
  r->class_name = native_class;
  r->ref_counted = classes_.is_parent_class(native_class, "RefCounted");
  ObjectRecord* raw = r.get();
  objects_[raw->id] = std::move(r);
  return raw;
}

void Engine::set_instance(ObjectRecord& r, const String& class_name, Object* instance) {
  // Without this a replaced instance would still lead record_of to this record.
  if (r.instance != nullptr) by_instance_.erase(r.instance);
  r.instance = instance;
  if (instance != nullptr) by_instance_[instance] = &r;
  if (class_name == r.class_name) return;
  const ClassRecord* c = classes_.find(class_name);
  // The new class must be an extension class that derives from the object's present class. A
  // record constructed as "Node" can become an extension class derived from Node, but not one
  // derived from RefCounted.
  if (c == nullptr || !c->is_extension || !classes_.is_parent_class(class_name, r.class_name)) {
    report_error("Cannot bind an instance of '" + class_name.std_str() + "' to an object of class '" +
                 r.class_name.std_str() + "'.");
    return;
  }
  r.class_name = class_name;
  // A raw pointer into the class database, so the class has to stay registered as long as the
  // object lives.
  r.extension_class = c;
  r.free_instance = c->creation.free_instance_func;
  r.free_userdata = c->creation.class_userdata;
}

Handle Engine::instantiate(const String& class_name) {
  const ClassRecord* c = classes_.find(class_name);
  if (c == nullptr) {
    report_error("Cannot instantiate nonexistent class '" + class_name.std_str() + "'.");
    return Handle();
  }
  if (!c->instantiable) {
    report_error("Class '" + class_name.std_str() + "' cannot be instantiated.");
    return Handle();
  }
  ObjectRecord* r = nullptr;
  if (c->is_extension) {
    // The extension's create function returns the object pointer libraries hold, which is the
    // address of the ObjectRecord.
    r = static_cast<ObjectRecord*>(c->creation.create_instance_func(c->creation.class_userdata));
  } else if ((r = construct(class_name)) != nullptr) {
    Object* instance = c->native_create();
    instance->_owner = r;
    set_instance(*r, class_name, instance);
  }
  // A create function may return a record without having bound an instance to it. That counts as
  // failure too, and the record is destroyed so it does not linger in objects_.
  if (r == nullptr || r->instance == nullptr) {
    report_error("Creating an instance of '" + class_name.std_str() + "' failed.");
    if (r != nullptr) destroy(*r);
    return Handle();
  }
  return Handle(this, r->id);
}

Handle Engine::handle_of(const Object* object) {
  ObjectRecord* r = record_of(object);
  return r == nullptr ? Handle() : Handle(this, r->id);
}

bool Engine::reference(ObjectRecord& r) {
  if (!r.ref_counted || r.dying) return false;
  r.reference_count++;
  return true;
}

// Returns true only for the call that takes the count from 1 to 0, and leaves destroying the
// object to the caller. With a count of 2 the first call returns false and the second true; at 0
// it returns false and the count never goes negative.
bool Engine::unreference(ObjectRecord& r) {
  if (!r.ref_counted || r.dying || r.reference_count == 0) return false;
  return --r.reference_count == 0;
}

void Engine::destroy(ObjectRecord& r) {
  if (r.dying) return;
  // Freeing the instance can run code that drops references or destroys the same object again. The
  // flag makes those nested calls return without effect.
  r.dying = true;
  // Connections to the object's methods go with it, as the engine drops them.
  for (auto& [id, other] : objects_) {
    auto& list = other->connections;
    list.erase(std::remove_if(
                   list.begin(), list.end(),
                   [&](const Connection& c) { return r.instance != nullptr && c.callable.get_object() == r.instance; }),
               list.end());
  }
  Object* instance = r.instance;
  if (instance != nullptr) {
    // The instance is freed while its record is still in both maps, so a destructor that calls the
    // engine can still be matched to its object. An instance from an extension must go back
    // through the extension's own function.
    if (r.free_instance != nullptr) {
      r.free_instance(r.free_userdata, instance);
    } else {
      delete instance;
    }
    by_instance_.erase(instance);
  }
  // Ends the life of r itself, so callers must not touch the record after destroy returns.
  objects_.erase(r.id);
}

void Engine::free(const Handle& object) {
  ObjectRecord* r = record(object.id());
  if (r == nullptr) return;
  if (r->ref_counted) {
    report_error("Can't free a RefCounted object; it is freed with its last reference.");
    return;
  }
  destroy(*r);
}

// Destroys the newest object first, whatever its reference count. The map is read afresh on each
// pass because freeing one object may destroy others.
void Engine::free_all_objects() {
  while (!objects_.empty()) destroy(*objects_.rbegin()->second);
}

// Frames.

void Engine::remove_loop(MultiplayerLoop* loop) {
  loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
}

void Engine::process_frame(double delta) {
  // A frame may add or remove loops. Iterating over a copy keeps the iteration valid, the lookup
  // in loops_ skips loops removed meanwhile, and added ones wait for the next frame.
  std::vector<MultiplayerLoop*> loops = loops_;
  for (MultiplayerLoop* loop : loops) {
    if (std::find(loops_.begin(), loops_.end(), loop) != loops_.end()) loop->frame();
  }
  run_process(delta);
}

void Engine::run_process(double delta) {
  // Ids are gathered before any callback, in ascending and thus creation order. A node freed by an
  // earlier "_process" is then found missing and skipped, and one created during the pass first
  // runs in the next frame.
  std::vector<uint64_t> nodes;
  for (const auto& [id, r] : objects_) {
    if (classes_.is_parent_class(r->class_name, "Node")) nodes.push_back(id);
  }
  for (uint64_t id : nodes) {
    ObjectRecord* r = record(id);
    if (r == nullptr || r->instance == nullptr) continue;
    GDExtensionClassCallVirtual fn = find_virtual(*r, "_process");
    if (fn == nullptr) continue;
    // Virtuals take an array of pointers to the raw argument values, not Variants; the null passed
    // below stands for the absent return value.
    const void* args[] = {&delta};
    fn(r->instance, args, nullptr);
  }
}

GDExtensionClassCallVirtual Engine::find_virtual(const ObjectRecord& r, const char* name) {
  return r.extension_class == nullptr ? nullptr : ClassDatabase::get_virtual(*r.extension_class, name);
}

void Engine::report_missing_virtual(const ObjectRecord& r, const char* name) {
  // Names the native class that declares the virtual, and falls back to the object's own class
  // when none does.
  String owner = classes_.virtual_owner(r.class_name, name);
  report_error("Required virtual method " + (owner.is_empty() ? r.class_name : owner).std_str() + "::" + name +
               " must be overridden before calling.");
}

}  // namespace godot::host
