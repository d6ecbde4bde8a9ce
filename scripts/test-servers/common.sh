# Shared helpers of the test-server scripts (sourced).
# free_port [n]: n distinct free ports, one a line (all held at once while asked, so none twice).
free_port() {
  /usr/bin/python3 -c '
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); held.append(s)
print("\n".join(str(s.getsockname()[1]) for s in held))
' "${1:-1}"
}
random_secret() {
  head -c 18 /dev/urandom | base64 | tr -d '/+='
}
# run_as <user> cmd...: drops root for servers that refuse to run as root.
run_as() {
  local u=$1; shift
  if [ "$(id -u)" = 0 ]; then runuser -u "$u" -- "$@"; else "$@"; fi
}
