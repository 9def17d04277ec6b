// ObjectClient<M>: the typed client of one REST object type (the class M
// holds its fields; see sdk/models/object_types.h). Seven operations: list
// all, read by uuid, read by name, create, update, delete by uuid, delete by
// name, each one request (two for DeleteByName) through the session it was
// given, which it does not own. It keeps no other state; calls are as safe
// from several threads as the session is.
//
// An operation that returns an object returns a new object decoded from the
// reply, or null when the reply had no content (204) or was JSON null; on an
// error the object is whatever decoding got to and should not be used.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sdk/clients/texts.h"
#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"
#include "sdk/session/session.h"

namespace kuv::sdk {

// The path word of an object type: its name in small letters, or the name the
// rest of the controller uses for it.
std::string PathWord(std::string_view type_name);

// The object path of a uuid under a collection path: "<collection>/<uuid>",
// with every byte of the uuid outside letters, digits and "-._~"
// percent-encoded (and the dots of a uuid "." or ".."), so that no uuid can
// address another path.
std::string ObjectPath(std::string_view collection, std::string_view uuid);

namespace clients_internal {

// The object's uuid; empty for a type whose message lacks the field.
template <class M>
std::string_view UuidOf(const M& msg) {
  if constexpr (requires { msg.uuid(); }) {
    return msg.uuid();
  } else {
    return {};
  }
}

template <class M>
Error ReadInto(const nlohmann::json& value, std::unique_ptr<RestObject<M>>* holder) {
  if (value.is_null()) return Error();  // leaves the holder as it is
  *holder = std::make_unique<RestObject<M>>();
  auto extras = ExtrasOf(holder->get());
  const absl::Status s = models::ReadObject(kRestTypeName<M>, value, &(*holder)->msg, extras);
  return s.ok() ? Error() : Error::Plain(std::string(s.message()));
}

}  // namespace clients_internal

template <class M>
class ObjectClient {
 public:
  using Object = RestObject<M>;
  using ObjectPtr = std::unique_ptr<Object>;

  explicit ObjectClient(KuvSession* session)
      : kuvSession(session), word_(PathWord(kRestTypeName<M>)), collection_("api/" + word_) {}

  // The objects of the first page of the collection, in the reply's order.
  std::pair<std::vector<ObjectPtr>, Error> GetAll() const {
    std::vector<ObjectPtr> list;
    Error err = kuvSession->GetCollection(collection_, [&list](const nlohmann::json& value) {
      if (value.is_null()) return Error();
      if (!value.is_array()) return Error::Plain(std::string(kRestTypeName<M>) + texts::kResultsNotAList);
      Error first;
      list.reserve(value.size());
      for (const nlohmann::json& element : value) {
        ObjectPtr object;
        Error e = clients_internal::ReadInto<M>(element, &object);
        if (!e.ok() && first.ok()) first = std::move(e);
        list.push_back(std::move(object));
      }
      return first;
    });
    return {std::move(list), std::move(err)};
  }

  std::pair<ObjectPtr, Error> Get(std::string_view uuid) const {
    if (uuid.empty()) return {nullptr, Error::Plain(texts::kNoUuid)};
    ObjectPtr holder;
    Error err = kuvSession->Get(ObjectPath(uuid), Into(&holder));
    return {std::move(holder), std::move(err)};
  }

  std::pair<ObjectPtr, Error> GetByName(std::string_view name) const {
    ObjectPtr holder;
    Error err = kuvSession->GetObjectByName(word_, name, Into(&holder));
    return {std::move(holder), std::move(err)};
  }

  std::pair<ObjectPtr, Error> Create(const Object* object) const {
    if (object == nullptr) return {nullptr, Error::Plain(texts::kNoObject)};
    ObjectPtr holder;
    Error err = kuvSession->Post(collection_, Body(*object), Into(&holder));
    return {std::move(holder), std::move(err)};
  }

  // Sends the object under its own uuid.
  std::pair<ObjectPtr, Error> Update(const Object* object) const {
    if (object == nullptr) return {nullptr, Error::Plain(texts::kNoObject)};
    const std::string_view uuid = clients_internal::UuidOf(object->msg);
    if (uuid.empty()) return {nullptr, Error::Plain(texts::kNoUuid)};
    ObjectPtr holder;
    Error err = kuvSession->Put(ObjectPath(uuid), Body(*object), Into(&holder));
    return {std::move(holder), std::move(err)};
  }

  Error Delete(std::string_view uuid) const {
    if (uuid.empty()) return Error::Plain(texts::kNoUuid);
    return kuvSession->Delete(ObjectPath(uuid));
  }

  // Looks the object up by name and deletes it by its uuid; a failed lookup
  // sends no DELETE.
  Error DeleteByName(std::string_view name) const {
    auto [object, err] = GetByName(name);
    if (!err.ok()) return err;
    if (object == nullptr) return Error::Plain(texts::kLookupFoundNothing);
    return Delete(clients_internal::UuidOf(object->msg));
  }

  KuvSession* const kuvSession;

 private:
  std::string ObjectPath(std::string_view uuid) const { return sdk::ObjectPath(collection_, uuid); }

  static Result Into(ObjectPtr* holder) {
    return [holder](const nlohmann::json& value) { return clients_internal::ReadInto<M>(value, holder); };
  }

  // The object's JSON form, and for the log the same with its secrets masked;
  // the object must outlive the request.
  static Payload Body(const Object& object) {
    return [&object](std::string* json, std::string* for_log) -> absl::Status {
      const auto extras = ExtrasOf(object);
      absl::Status s = models::WriteObject(kRestTypeName<M>, object.msg, extras, false, json);
      if (!s.ok()) return s;
      return models::WriteObject(kRestTypeName<M>, object.msg, extras, true, for_log);
    };
  }

  std::string word_;
  std::string collection_;
};

// One client type per object type: PoolClient, VirtualServiceClient, ...
// All are instantiated once, in object_client.cc.
#define KUV_REST_CLIENT_ALIAS_(Name, Class) \
  extern template class ObjectClient<Class>; \
  using Name##Client = ObjectClient<Class>;
KUV_REST_OBJECT_TYPES(KUV_REST_CLIENT_ALIAS_)
#undef KUV_REST_CLIENT_ALIAS_

}  // namespace kuv::sdk
