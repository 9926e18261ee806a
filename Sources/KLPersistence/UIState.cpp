/*
 * Moves the UI state to and from disk, deriving the path on each call and caching nothing.
 */
#include "KLPersistence/UIState.h"

#include "KLPersistence/StoreFiles.h"

namespace kl {

UIState UIStateStore::load() const {
    // A read or decode failure arrives here as nullopt, not an exception.
    return store::loadRecord<UIState>(AppSupportPaths::uiStateURL(baseDirectory_)).value_or(UIState{});
}

void UIStateStore::save(const UIState& state) const {
    store::saveRecord(AppSupportPaths::uiStateURL(baseDirectory_), json::encode(state), store::Permissions::standard);
}

} // namespace kl
