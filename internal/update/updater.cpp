#include "internal/update/updater.h"

namespace tarnwick::update {

void Updater::Run(const base::Context& ctx) { ctx.Wait(); }

}  // namespace tarnwick::update
