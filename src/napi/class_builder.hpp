#pragma once
// How an area declares a class and its member blocks at load time.
//
//   declare_class(class_id_of<JsThing>(), "Thing");
//   ClassBlock(class_id_of<JsThing>(), "Thing")
//       .constructor(js_callback<thing_constructor>)
//       .method("run", js_callback<thing_run>)
//       .static_method("create", js_callback<thing_create>)
//       .commit();
//
// Within a block members must be added in ascending byte order of their names ("constructor"
// sorted among them); commit() checks it, so a block always reads as JavaScript lists it. A block
// assembled from tables, whose shared members and per-class members fall among one another by
// name, says so with sorted_at_commit() and is put in that order when committed.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/fatal.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"

namespace vornek::napi {

//! The naming registration of a class: no members.
inline void declare_class(ClassId id, std::string_view js_name) {
  register_class(id, std::nullopt, js_name, {});
}

class ClassBlock {
 public:
  ClassBlock(ClassId id, std::string_view js_name) : id_(id), js_name_(js_name) {}

  ClassBlock& constructor(napi_callback cb) {
    ClassProperty p = member("constructor");
    p.method = cb;
    p.is_constructor = true;
    return add(std::move(p));
  }
  ClassBlock& method(std::string_view name, napi_callback cb) {
    ClassProperty p = member(name);
    p.method = cb;
    return add(std::move(p));
  }
  ClassBlock& static_method(std::string_view name, napi_callback cb) {
    ClassProperty p = member(name);
    p.method = cb;
    p.attributes = kStaticMember;
    return add(std::move(p));
  }
  ClassBlock& getter(std::string_view name, napi_callback cb) {
    ClassProperty p = member(name);
    p.getter = cb;
    return add(std::move(p));
  }
  ClassBlock& setter(std::string_view name, napi_callback cb) {
    ClassProperty p = member(name);
    p.setter = cb;
    return add(std::move(p));
  }
  ClassBlock& accessor(std::string_view name, napi_callback get, napi_callback set) {
    ClassProperty p = member(name);
    p.getter = get;
    p.setter = set;
    return add(std::move(p));
  }

  //! Has `finish` run on the class in each environment once it is defined (ClassFinisher).
  ClassBlock& finished_by(ClassFinisher finish) {
    finisher_ = finish;
    return *this;
  }

  //! Members may come in any order; commit() puts them in name order.
  ClassBlock& sorted_at_commit() {
    sort_at_commit_ = true;
    return *this;
  }

  void commit() {
    if (sort_at_commit_) {
      std::ranges::sort(members_, {}, &ClassProperty::name);
      auto twice = std::ranges::adjacent_find(members_, {}, &ClassProperty::name);
      if (twice != members_.end()) fatal("class " + js_name_ + ": member `" + twice->name + "` twice");
    }
    register_class(id_, std::nullopt, js_name_, std::move(members_), false, finisher_);
  }

 private:
  // A member name that cannot be registered aborts the load: no JavaScript ever sees a partly
  // registered module.
  static ClassProperty member(std::string_view name) {
    auto p = ClassProperty::with_name(ClassProperty{}, name);
    if (!p) fatal("called `Result::unwrap()` on an `Err` value: " + p.error().debug_text());
    return std::move(*p);
  }
  ClassBlock& add(ClassProperty p) {
    if (!sort_at_commit_ && !members_.empty() && !(members_.back().name < p.name)) {
      fatal("class " + js_name_ + ": member `" + p.name + "` is out of order in its block");
    }
    members_.push_back(std::move(p));
    return *this;
  }

  ClassId id_;
  std::string js_name_;
  std::vector<ClassProperty> members_;
  bool sort_at_commit_ = false;
  ClassFinisher finisher_ = nullptr;
};

//! The naming registration of T's class.
template <JsClass T>
void declare_class() {
  declare_class(class_id_of<T>(), T::kJsName);
}

//! A member block of T's class.
template <JsClass T>
ClassBlock class_block() {
  return ClassBlock(class_id_of<T>(), T::kJsName);
}

}  // namespace vornek::napi
