# Sourced by the scripts that run arm64 test binaries under qemu. Tests that start
# arm64 programs of their own (the agent, helper children) need the kernel to hand
# those to qemu: as root, qemu-aarch64 is registered with binfmt_misc (with the F
# flag, so it also works inside the tests' mount namespaces) and unregistered on
# exit if it was not before. Without it those tests skip, saying why.
binfmt=/proc/sys/fs/binfmt_misc
binfmt_mounted=false binfmt_registered=false
binfmt_cleanup() {
  if $binfmt_registered; then echo -1 > "$binfmt/qemu-aarch64" || true; fi
  if $binfmt_mounted; then umount "$binfmt" || true; fi
}
binfmt_register() {
  if ! [ -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
    binfmt_mounted=true
  fi
  if ! [ -e "$binfmt/qemu-aarch64" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register" || return 1
    binfmt_registered=true
  fi
  grep -qx enabled "$binfmt/qemu-aarch64"
}
binfmt_register_or_warn() {
  if ! binfmt_register; then
    echo "warning: qemu-aarch64 cannot be used through binfmt_misc here; tests that start arm64 programs will skip" >&2
  fi
}
