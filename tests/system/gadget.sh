# shellcheck shell=bash
# USB CDC-ACM gadget helpers for the system test's guest; source this file (bash).
#
# Gadget N (1, 2, ...) shows the device's identifiers (0483/5740) and the serial number N in four
# digits ("0001"), with one acm function, on dummy_hcd's controller pair N (dummy_udc.N-1, loaded
# with num= at least N): the host side sees a ttyACM (cdc-acm) at the USB location "B-1", B the
# bus of that controller, the device side a ttyGS. Unbinding a gadget is a USB disconnect, binding
# it again a re-enumeration. Gadget 1 alone: /dev/ttyACM0 at 1-1, /dev/ttyGS0.
# The functions take the gadget's number (default 1) and fork nothing: under emulation every fork
# and exec costs tens of milliseconds.

GADGET_ROOT=/sys/kernel/config/usb_gadget
# Gadget 1's ttys while it is the only one bound, for the cases with one device.
# shellcheck disable=SC2034 # for the scripts that source this
GADGET_HOST_TTY=/dev/ttyACM0 GADGET_DEVICE_TTY=/dev/ttyGS0

# A sleep without a fork. A read from a FIFO that nobody writes to just times out.
gadget_sleep() {
  if [[ -z ${GADGET_SLEEP_FD:-} ]]; then
    local fifo
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/gadget-sleep.XXXXXX") && mkfifo "$fifo" || return 1
    exec {GADGET_SLEEP_FD}<>"$fifo"
    rm -f "$fifo"
  fi
  read -r -t "$1" -u "$GADGET_SLEEP_FD" _ || true
}

# Sets GADGET_NOW to the microseconds since the epoch.
gadget_now_us() {
  GADGET_NOW=${EPOCHREALTIME/./}
}

# Waits up to $2 seconds (default 10) for the path $1 to exist (want=present) or to be gone
# (want=absent, third argument). Returns 1 on time-out.
gadget_wait_path() {
  local path=$1 limit=${2:-10} want=${3:-present} deadline
  gadget_now_us
  deadline=$((GADGET_NOW + limit * 1000000))
  while :; do
    if [[ $want == present && -e $path ]] || [[ $want == absent && ! -e $path ]]; then
      return 0
    fi
    gadget_now_us
    if ((GADGET_NOW > deadline)); then
      echo "gadget: $path still ${want/present/absent} after ${limit} s" >&2
      return 1
    fi
    gadget_sleep 0.02
  done
}

# Sets G_DIR (configfs), G_UDC, G_SERIAL and G_LOCATION (the USB device's sysfs name on the host
# side; empty while the controller is missing) of gadget $1 (default 1).
gadget_names() {
  local n=${1:-1} hub
  G_DIR=$GADGET_ROOT/fwu$n
  G_UDC=dummy_udc.$((n - 1))
  printf -v G_SERIAL '%04d' "$n"
  G_LOCATION=
  for hub in /sys/devices/platform/dummy_hcd.$((n - 1))/usb*; do
    [[ -e $hub ]] && G_LOCATION=${hub##*/usb}-1
  done
  return 0
}

# Makes gadget $1 (unbound) and sets G_DEVICE_TTY to its device-side tty. Needs configfs mounted
# and libcomposite, usb_f_acm loaded.
gadget_create() {
  gadget_names "${1:-1}"
  mkdir -p "$G_DIR" || return 1
  echo 0x0483 >"$G_DIR/idVendor" &&
    echo 0x5740 >"$G_DIR/idProduct" &&
    echo 0x0200 >"$G_DIR/bcdUSB" &&
    echo 0x0100 >"$G_DIR/bcdDevice" &&
    # A composite-class device with an IAD, as a CDC-ACM device with its two interfaces is.
    echo 0xEF >"$G_DIR/bDeviceClass" &&
    echo 0x02 >"$G_DIR/bDeviceSubClass" &&
    echo 0x01 >"$G_DIR/bDeviceProtocol" &&
    mkdir -p "$G_DIR/strings/0x409" &&
    echo "systest" >"$G_DIR/strings/0x409/manufacturer" &&
    echo "fwu gadget" >"$G_DIR/strings/0x409/product" &&
    echo "$G_SERIAL" >"$G_DIR/strings/0x409/serialnumber" &&
    mkdir -p "$G_DIR/configs/c.1/strings/0x409" &&
    echo "acm" >"$G_DIR/configs/c.1/strings/0x409/configuration" &&
    echo 100 >"$G_DIR/configs/c.1/MaxPower" &&
    mkdir -p "$G_DIR/functions/acm.usb0" || return 1
  [[ -e $G_DIR/configs/c.1/acm.usb0 ]] ||
    ln -s "$G_DIR/functions/acm.usb0" "$G_DIR/configs/c.1/" || return 1
  gadget_device_tty "${1:-1}"
}

# Sets G_DEVICE_TTY to gadget $1's device-side tty: the acm function's line, numbered in the order
# the functions were made.
gadget_device_tty() {
  local port
  gadget_names "${1:-1}"
  read -r port <"$G_DIR/functions/acm.usb0/port_num" || return 1
  G_DEVICE_TTY=/dev/ttyGS$port
}

# Sets G_HOST_TTY to the host-side tty at gadget $1's location, empty while there is none.
gadget_host_tty() {
  local tty
  gadget_names "${1:-1}"
  G_HOST_TTY=
  for tty in "/sys/bus/usb/devices/$G_LOCATION/$G_LOCATION:1.0/tty/"ttyACM*; do
    [[ -e $tty ]] && G_HOST_TTY=/dev/${tty##*/}
  done
  return 0
}

# Binds gadget $1 to its controller (a USB connect), waits for both ttys and sets G_HOST_TTY.
gadget_bind() {
  local n=${1:-1} deadline
  gadget_device_tty "$n" || return 1
  echo "$G_UDC" >"$G_DIR/UDC" || return 1
  gadget_wait_path "$G_DEVICE_TTY" 10 || return 1
  gadget_now_us
  deadline=$((GADGET_NOW + 10000000))
  while :; do
    gadget_host_tty "$n"
    [[ -n $G_HOST_TTY && -e $G_HOST_TTY ]] && return 0
    gadget_now_us
    if ((GADGET_NOW > deadline)); then
      echo "gadget: no host tty at ${G_LOCATION:-?} after 10 s" >&2
      return 1
    fi
    gadget_sleep 0.02
  done
}

# Unbinds gadget $1 (a USB disconnect), if bound, and waits for the USB device, and so its host
# tty, to be gone from the host side.
gadget_unbind() {
  local udc
  gadget_names "${1:-1}"
  read -r udc <"$G_DIR/UDC"
  if [[ -n $udc ]]; then
    echo "" >"$G_DIR/UDC" || return 1
  fi
  [[ -n $G_LOCATION ]] || return 1
  gadget_wait_path "/sys/bus/usb/devices/$G_LOCATION" 10 absent
}
