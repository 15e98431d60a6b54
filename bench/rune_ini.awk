# Writes a Rune.ini to standard output: a few sections, then
# [Engine.GameEngine] holding `packages` ServerPackages lines and ended by
# an empty line, then settings sections, about a thousand lines in all.
# Every line ends in CR LF, as the game writes it.
function line(text) { printf "%s\r\n", text }

BEGIN {
  line("[URL]"); line("Protocol=rune"); line("ProtocolDescription=Rune Protocol")
  line("Name=Player"); line("Map=Index.run"); line("LocalMap=Hildir.run")
  line("Host="); line("Portal="); line("MapExt=run"); line("SaveExt=usa")
  line("Port=7777"); line("Class=RuneI.RunePlayer"); line("")
  line("[FirstRun]"); line("FirstRun=1"); line("")

  line("[Engine.GameEngine]"); line("CacheSizeMegs=4"); line("UseSound=True")
  line("ServerActors=IpDrv.UdpBeacon")
  line("ServerActors=IpServer.UdpServerQuery")
  for (i = 1; i <= packages; i++) {
    if (i <= 12) line("ServerPackages=RunePkg" i)
    else printf "ServerPackages=Pkg%07d\r\n", i
  }
  line("")

  for (s = 1; s <= 44; s++) {
    line("[RuneI.GameSetting" s "]")
    for (k = 1; k <= 20; k++) {
      line("SettingName" k "=SomeValue" (s * 37 + k * 11) % 1000)
    }
    line("")
  }
}
