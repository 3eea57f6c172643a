/*
 * Chooses the background media worker by the family of the project's binding; the switch has no
 * default, so compilers can warn when a new family is not handled.
 */
#include "media/media_workers.hpp"

#include "apps/app_steps.hpp"
#include "media/footage_proxies.hpp"
#include "media/previews_worker.hpp"

namespace holvan {

void spawn_previews_worker(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Project>& project) {
  switch (binding_family(clone_binding(*project))) {
    case BindingFamily::toy: return;
    case BindingFamily::cadra: spawn_footage_proxy_worker(hub, project); return;
    case BindingFamily::sorel:
    case BindingFamily::imara: spawn_photo_previews_worker(hub, project); return;
  }
}

}  // namespace holvan
