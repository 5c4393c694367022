# Sources that a unity build compiles alone (see zem_unity_skips in ZemTargets.cmake): each
# defines a file-local name that another source of its target defines too.
set(ZEM_UNITY_SKIP
)
