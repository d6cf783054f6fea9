namespace orv::agent {
extern const bool kRemoveStartedPackage;
const bool kRemoveStartedPackage = true;
}  // namespace orv::agent
