/*
 * Implements ownership. The constructor adds a component to its owner's list. Destruction clears
 * the alive flag, deletes the owned children newest first, and then takes the component out of its
 * owner's list.
 */
#include "platform/Component.h"
#include <algorithm>

namespace tb {

TComponent::TComponent(TComponent *owner) : owner_(owner)
{
    if (owner_ != nullptr)
        owner_->InsertComponent(this);
}

TComponent::~TComponent()
{
    *alive_ = false;
    DestroyComponents();
    if (owner_ != nullptr)
        owner_->RemoveComponent(this);
}

void TComponent::DestroyComponents()
{
    while (!components_.empty()) {
        TComponent *child = components_.back();
        components_.pop_back();
        // The child's owner is cleared before it is deleted, so its destructor does not search a
        // list that is being emptied.
        child->owner_ = nullptr;
        delete child;
    }
}

void TComponent::InsertComponent(TComponent *child) { components_.push_back(child); }

void TComponent::RemoveComponent(TComponent *child)
{
    auto it = std::find(components_.begin(), components_.end(), child);
    if (it != components_.end())
        components_.erase(it);
}

} // namespace tb
