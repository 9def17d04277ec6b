// The start-up of the database models: the reference tables and sensitive
// lists of every model, and the default hook of networks. Runs after the
// start-up of the object extension registry (ext::Init) and before any
// model is used; later calls return at once.
#pragma once

namespace kuv::models {

void Init();

}  // namespace kuv::models
