// Components with an owner and a Tag: an owner destroys the components it owns when it is
// destroyed (the last one added first), and a component leaves its owner's list when destroyed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tb {

class TComponent {
public:
    explicit TComponent(TComponent *owner);
    virtual ~TComponent();
    TComponent(const TComponent &) = delete;
    TComponent &operator=(const TComponent &) = delete;

    TComponent *Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent *Components(int index) const { return components_.at(index); }

    intptr_t Tag = 0;
    std::string Name;

    // A flag that turns false when this component is destroyed. Code that calls out (an event,
    // a message dispatch) and may see the component destroyed meanwhile keeps a copy and checks
    // it before touching the component again.
    std::shared_ptr<const bool> AliveToken() const { return alive_; }

protected:
    // Destroys every owned component, last first. Called by the destructor; a derived class that
    // must run code after its children are gone can call it earlier.
    void DestroyComponents();

private:
    void InsertComponent(TComponent *child);
    void RemoveComponent(TComponent *child);
    TComponent *owner_;
    std::vector<TComponent *> components_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tb
