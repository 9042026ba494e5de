// The human first names a bot plays under, shown like a person's name from the network.
import type { Rng } from "./types.ts";

export const BOT_NAMES: readonly string[] = [
  "Oliver", "Jack", "Harry", "George", "Charlie", "Alfie", "Oscar", "Archie", "Callum", "Liam",
  "Connor", "Declan", "Euan", "Rhys", "Gareth", "Aidan", "Olivia", "Amelia", "Isla", "Emily",
  "Poppy", "Ava", "Grace", "Freya", "Holly", "Megan", "Niamh", "Aoife", "Ciara", "Siobhan",
  "Eilidh", "Cerys", "James", "Michael", "William", "Ethan", "Mason", "Tyler", "Jackson", "Ryan",
  "Dylan", "Nathan", "Caleb", "Brandon", "Austin", "Trevor", "Colton", "Zach", "Emma", "Sophia",
  "Madison", "Hannah", "Ashley", "Jessica", "Taylor", "Kayla", "Brooke", "Lauren", "Chloe",
  "Savannah", "Riley", "Jordan", "Paige", "Lucas", "Louis", "Hugo", "Théo", "Mathieu", "Antoine",
  "Julien", "Matteo", "Luca", "Marco", "Giovanni", "Davide", "Pablo", "Javier", "Diego", "Mateo",
  "Joao", "Tiago", "Camille", "Léa", "Manon", "Chiara", "Giulia", "Francesca", "Elena", "Lucía",
  "Carmen", "Marta", "Inês", "Beatriz", "Sophie", "Annika", "Greta", "Katharina", "Jonas", "Felix",
  "Maximilian", "Lukas", "Tobias", "Jan", "Pieter", "Daan", "Sven", "Lars", "Erik", "Henrik",
  "Anders", "Nils", "Mikael", "Piotr", "Tomasz", "Marek", "Jakub", "Hanna", "Lena", "Mia", "Sanne",
  "Fleur", "Ingrid", "Astrid", "Freja", "Maja", "Agnieszka", "Zofia", "Katarzyna", "Eva", "Petra",
  "Ilse", "Nikos", "Giorgos", "Andrei", "Mihai", "Luka", "Marko", "Stefan", "Dimitri", "Elina",
  "Katerina", "Ioana", "Maria", "Ana", "Milica", "Natalia", "Vera",
];

const RECENT_LIMIT = 8;

/** A name drawer that never repeats one of the last 8 names it gave. */
export function makeBotNamer(): (rng?: Rng) => string {
  const recent: string[] = [];
  return (rng = Math.random) => {
    let name: string;
    do name = BOT_NAMES[Math.floor(rng() * BOT_NAMES.length)]!;
    while (recent.includes(name));
    recent.push(name);
    if (recent.length > RECENT_LIMIT) recent.shift();
    return name;
  };
}

/** The program's one name drawer: the recent names are shared by every search of the run. */
export const nextBotName = makeBotNamer();
