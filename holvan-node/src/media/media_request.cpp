#include "media/media_request.hpp"

#include "media/make_media.hpp"

namespace holvan {

Task<Result<Offer>> serve_media_request(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request) {
  // Photos and footage share one entry, which reads the binding once.
  co_return co_await make_photo_preview(std::move(hub), std::move(project), std::move(request));
}

Task<Json> answer_media_request(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request) {
  Result<Offer> offer = co_await serve_media_request(std::move(hub), std::move(project), std::move(request));
  if (!offer) co_return Json(JsonObject{{"error", Json(offer.error().joined())}});
  co_return offer_to_value(*offer);
}

}  // namespace holvan
