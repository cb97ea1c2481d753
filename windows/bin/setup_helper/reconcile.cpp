#include "windows/bin/setup_helper/reconcile.h"

#include "windows/bin/setup_helper/protected_state.h"
#include "windows/bin/setup_helper/request_boundary.h"

namespace quillmere::windows {

Result<void, SetupFailure> reconcile_setup(const SetupRequest& request, ProgressSink progress) {
  progress(SetupStage::Elevation, "validating elevated setup identity");
  QM_RETURN_IF_ERROR(verify_elevated_token());
  progress(SetupStage::Request, "validating setup request boundary");
  QM_RETURN_IF_ERROR(validate_request_boundary(request));
  if (request.operation == SetupOperation::Install) {
    progress(SetupStage::StateDirectory, "preparing protected state directory");
    QM_RETURN_IF_ERROR(prepare_state_directory(request.state_directory, request.owner_sid));
  }
  return Err(SetupFailure::plain(
      SetupStage::Request, SetupFailureCode::InvalidProtocolVersion,
      "this setup program does not yet carry out the " + std::string(json_name(request.operation)) +
          " operation beyond its request, elevation and state-directory checks"));
}

}  // namespace quillmere::windows
